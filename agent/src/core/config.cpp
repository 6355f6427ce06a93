#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/env.hpp"

namespace zr {

std::filesystem::path config_dir() {
    return platform::roaming_app_data() / "Vemto";
}

Result<> ensure_config_dir() {
    auto dir = config_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Holds the device key: nobody else may list or read it.
    ::chmod(dir.c_str(), 0700);
    return {};
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Input iterator that tells how far the JSON reader has read, for error positions.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    size_t* consumed = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        *consumed = static_cast<size_t>(p - base);
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

std::string at_position(std::string_view text, size_t pos) {
    pos = std::min(pos, text.size());
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

const std::array<const char*, 4> FIELDS = {"signaling_url", "device_id", "key", "name"};

class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    ConfigReader(std::string_view text, const size_t& consumed)
        : text_(text), consumed_(consumed) {}

    std::optional<std::string> error;
    std::array<std::optional<std::string>, 4> values;
    bool is_array = false;
    size_t array_len = 0;

    bool null() override { return scalar("null"); }
    bool boolean(bool v) override { return scalar(v ? "boolean `true`" : "boolean `false`"); }
    bool number_integer(number_integer_t v) override {
        return scalar("integer `" + std::to_string(v) + "`");
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar("integer `" + std::to_string(v) + "`");
    }
    bool number_float(number_float_t, const string_t& s) override {
        return scalar("floating point `" + s + "`");
    }
    bool binary(binary_t&) override { return scalar("bytes"); }
    bool string(string_t& s) override {
        if (depth_ == 0) return fail_here("invalid type: string, expected struct AgentConfig");
        if (depth_ == 1) {
            if (auto slot = slot_for_value()) {
                values[*slot] = s;
            } else if (is_array) {
                return fail_here("invalid length " + std::to_string(array_len) +
                                 ", expected 3 or 4 elements");
            }
        }
        return true;
    }
    bool start_object(std::size_t) override { return open("map"); }
    bool end_object() override {
        --depth_;
        if (depth_ == 0) return finish_object();
        return true;
    }
    bool start_array(std::size_t) override { return open("sequence"); }
    bool end_array() override {
        --depth_;
        if (depth_ == 0 && array_len < 3)
            return fail_here("invalid length " + std::to_string(array_len) +
                             ", expected 3 or 4 elements");
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        if (!seen_.insert(k).second) return fail_here("duplicate field `" + k + "`");
        current_key_ = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // The reader's own text after its "parse error at ...: " prefix.
        auto p = what.find(": ");
        std::string detail = p == std::string::npos ? what : what.substr(p + 2);
        // A position past the last byte means the text ended too early.
        size_t at = position > 0 ? position - 1 : 0;
        if (position > text_.size())
            detail = "EOF while parsing a value";
        else if (detail.find("expected end of input") != std::string::npos)
            detail = "trailing characters";
        error = detail + at_position(text_, std::max<size_t>(at + 1, 1));
        return false;
    }

  private:
    bool fail_here(const std::string& what) {
        error = what + at_position(text_, consumed_);
        return false;
    }

    std::optional<size_t> slot_for_value() {
        if (is_array) {
            size_t i = array_len++;
            return i < 4 ? std::optional<size_t>(i) : std::nullopt;
        }
        for (size_t i = 0; i < FIELDS.size(); ++i)
            if (current_key_ == FIELDS[i]) return i;
        return std::nullopt;
    }

    bool scalar(const std::string& what) {
        if (depth_ == 0)
            return fail_here("invalid type: " + what + ", expected struct AgentConfig");
        if (depth_ == 1) {
            auto slot = slot_for_value();
            if (slot) return fail_here("invalid type: " + what + ", expected a string");
            if (is_array)
                return fail_here("invalid length " + std::to_string(array_len) +
                                 ", expected 3 or 4 elements");
        }
        return true;
    }

    bool open(const char* kind) {
        if (depth_ == 1) {
            auto slot = slot_for_value();
            if (slot)
                return fail_here(std::string("invalid type: ") + kind + ", expected a string");
            if (is_array)
                return fail_here("invalid length " + std::to_string(array_len) +
                                 ", expected 3 or 4 elements");
        }
        if (depth_ == 0) is_array = std::string_view(kind) == "sequence";
        ++depth_;
        return true;
    }

    bool finish_object() {
        for (size_t i = 0; i < 3; ++i)
            if (!values[i]) return fail_here(std::string("missing field `") + FIELDS[i] + "`");
        return true;
    }

    std::string_view text_;
    const size_t& consumed_;
    int depth_ = 0;
    std::set<std::string> seen_;
    std::string current_key_;
};

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::string agent_config_text(const AgentConfig& c) {
    const std::array<const std::string*, 4> v = {&c.signaling_url, &c.device_id, &c.key, &c.name};
    std::string out = "{\n";
    for (size_t i = 0; i < FIELDS.size(); ++i) {
        out += "  \"";
        out += FIELDS[i];
        out += "\": ";
        append_json_string(out, *v[i]);
        out += i + 1 < FIELDS.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

Result<AgentConfig> parse_agent_config(std::string_view text) {
    // The reader would skip a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    size_t consumed = 0;
    ConfigReader reader(text, consumed);
    CountingIter first{text.data(), text.data(), &consumed};
    CountingIter last{text.data() + text.size(), text.data(), &consumed};
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &reader);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(reader.error.value_or("invalid agent config"));
    AgentConfig c;
    c.signaling_url = *reader.values[0];
    c.device_id = *reader.values[1];
    c.key = *reader.values[2];
    c.name = reader.values[3].value_or("");
    return c;
}

Result<std::string> protect_device_key(std::string_view key) {
    auto p = platform::protect_for_user(key);
    if (!p) return fail(p.error().context("cannot protect the device key"));
    return base64_encode(*p);
}

std::string unprotect_device_key(std::string_view stored) {
    auto raw = base64_decode(stored);
    if (!raw) return std::string(stored);
    auto plain = platform::unprotect_for_user(*raw);
    if (!plain || !valid_utf8(*plain)) return std::string(stored);
    return *plain;
}

Result<AgentConfig> load_agent_config() {
    auto path = config_dir() / "agent.json";
    auto text = read_whole_file(path);
    if (!text) return fail("no agent config at " + path.string() + ": " + text.error().text());
    if (!valid_utf8(*text))
        return fail("no agent config at " + path.string() + ": stream did not contain valid UTF-8");
    auto cfg = parse_agent_config(*text);
    if (!cfg) return cfg;
    cfg->key = unprotect_device_key(cfg->key);
    return cfg;
}

Result<> save_agent_config(const AgentConfig& config) {
    if (auto d = ensure_config_dir(); !d) return d;
    AgentConfig stored = config;
    auto key = protect_device_key(config.key);
    if (!key) return fail(key.error());
    stored.key = *key;
    return write_file_atomic(config_dir() / "agent.json", agent_config_text(stored), 0600);
}

}  // namespace zr
