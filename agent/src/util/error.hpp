#pragma once
// Errors are values: a text plus the chain of causes that led to it.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zr {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string text, std::vector<std::string> causes)
        : text_(std::move(text)), causes_(std::move(causes)) {}

    const std::string& text() const { return text_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error under a new, outer text; this text becomes the first cause.
    Error context(std::string outer) const {
        std::vector<std::string> c;
        c.reserve(causes_.size() + 1);
        c.push_back(text_);
        c.insert(c.end(), causes_.begin(), causes_.end());
        return Error(std::move(outer), std::move(c));
    }

    // "Error: " report as the process prints it at the top of main.
    std::string report() const;

private:
    std::string text_;
    std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace zr
