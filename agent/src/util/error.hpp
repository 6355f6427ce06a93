#pragma once
// Errors are values: a text plus the chain of causes that led to it.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zr {

// What a caller may branch on; the text is for people and is never matched.
enum class ErrorKind : uint8_t {
    other,
    not_found,  // the thing asked for is not there (a clipboard format, ...)
    no_thread,  // a thread the work needs could not start
};

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
    Error(std::string text, std::vector<std::string> causes)
        : text_(std::move(text)), causes_(std::move(causes)) {}

    const std::string& text() const { return text_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // Kept by context(): the kind is the root condition's.
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }

    // Wraps this error under a new, outer text; this text becomes the first cause.
    Error context(std::string outer) const {
        std::vector<std::string> c;
        c.reserve(causes_.size() + 1);
        c.push_back(text_);
        c.insert(c.end(), causes_.begin(), causes_.end());
        Error e(std::move(outer), std::move(c));
        e.kind_ = kind_;
        return e;
    }

    // "Error: " report as the process prints it at the top of main.
    std::string report() const;

  private:
    std::string text_;
    std::vector<std::string> causes_;
    ErrorKind kind_ = ErrorKind::other;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

}  // namespace zr
