#include "base/request_model.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace vemto {
namespace {

using nlohmann::json;

// An object or array this deep (the request itself being the first level) is refused, so a
// hostile page cannot make the reader recurse without bound.
constexpr int RECURSION_LIMIT = 128;

enum class FieldType { Text, Bool, U64, Any };
struct Field {
    std::string_view name;
    FieldType type;
};
struct Variant {
    std::string_view cmd;
    std::string_view type_name;
    std::vector<Field> fields;
};

const std::array<Variant, 17>& variants() {
    static const std::array<Variant, 17> table{{
        {"status", "Status", {}},
        {"signIn",
         "SignIn",
         {{"email", FieldType::Text}, {"password", FieldType::Text}, {"name", FieldType::Text}}},
        {"signOut", "SignOut", {}},
        {"startAgent", "StartAgent", {}},
        {"stopAgent", "StopAgent", {}},
        {"startMayday", "StartMayday", {{"access", FieldType::Text}}},
        {"maydayStatus", "MaydayStatus", {}},
        {"respondMayday",
         "RespondMayday",
         {{"requestId", FieldType::Text},
          {"approvalNonce", FieldType::Text},
          {"stage", FieldType::Text},
          {"allow", FieldType::Bool},
          {"generation", FieldType::U64}}},
        {"rotateMayday", "RotateMayday", {}},
        {"stopMayday", "StopMayday", {}},
        {"openMaydayScanner", "OpenMaydayScanner", {}},
        {"hosts", "Hosts", {}},
        {"removeHost", "RemoveHost", {{"deviceId", FieldType::Text}}},
        {"powerHost", "PowerHost", {{"deviceId", FieldType::Text}, {"action", FieldType::Text}}},
        {"openViewer", "OpenViewer", {{"deviceId", FieldType::Text}, {"name", FieldType::Text}}},
        {"setAutostart", "SetAutostart", {{"on", FieldType::Bool}}},
        {"fleet", "Fleet", {{"op", FieldType::Text}, {"body", FieldType::Any}}},
    }};
    return table;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "at line L column C" for the byte at index `at`, both counted from 1.
std::string position(std::string_view text, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// How the reader names a value it did not expect.
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_float: {
            char buf[400];
            auto [end, ec] =
                std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
            std::string s = ec == std::errc{} ? std::string(buf, end) : "NaN";
            if (s.find('.') == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case json::value_t::string:
            return "string " + debug_quoted(v.get<std::string>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unknown";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

std::string unknown_variant(const std::string& name) {
    std::string out = "unknown variant `" + name + "`, expected one of ";
    bool first = true;
    for (const auto& v : variants()) {
        if (!first) out += ", ";
        first = false;
        out += "`" + std::string(v.cmd) + "`";
    }
    return out;
}

// Walks a text whose syntax is already known to be valid, keeping byte offsets.
class Scanner {
  public:
    explicit Scanner(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}
    std::size_t at() const { return at_; }
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void skip_blanks() {
        while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    }
    void expect(char c) {
        skip_blanks();
        if (peek() == c) ++at_;
    }
    // One value; returns [begin, end).
    std::pair<std::size_t, std::size_t> skip_value() {
        skip_blanks();
        std::size_t begin = at_;
        int depth = 0;
        do {
            char c = peek();
            if (c == '\0') break;
            if (c == '"') {
                skip_string();
            } else if (c == '{' || c == '[') {
                ++depth;
                ++at_;
            } else if (c == '}' || c == ']') {
                --depth;
                ++at_;
            } else if (depth == 0) {
                while (at_ < text_.size() && !is_blank(text_[at_]) && text_[at_] != ',' &&
                       text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ':')
                    ++at_;
            } else {
                ++at_;
            }
        } while (depth > 0);
        return {begin, at_};
    }
    void skip_string() {
        ++at_;  // opening quote
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        ++at_;
    }

  private:
    std::string_view text_;
    std::size_t at_;
};

std::optional<std::size_t> too_deep(std::string_view text) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
            }
        } else if (c == '{' || c == '[') {
            if (++depth >= RECURSION_LIMIT) return i;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::nullopt;
}

json parse_slice(std::string_view text, std::size_t begin, std::size_t end) {
    return json::parse(text.substr(begin, end - begin));
}

struct Member {
    std::string name;
    json value;
};

void set_field(Req& req, std::string_view name, const json& v) {
    auto text = [&] { return v.get<std::string>(); };
    if (name == "email")
        req.email = text();
    else if (name == "password")
        req.password = text();
    else if (name == "name")
        req.name = text();
    else if (name == "access")
        req.access = text();
    else if (name == "requestId")
        req.request_id = text();
    else if (name == "approvalNonce")
        req.approval_nonce = text();
    else if (name == "stage")
        req.stage = text();
    else if (name == "allow")
        req.allow = v.get<bool>();
    else if (name == "generation")
        req.generation = v.get<std::uint64_t>();
    else if (name == "deviceId")
        req.device_id = text();
    else if (name == "action")
        req.action = text();
    else if (name == "on")
        req.on = v.get<bool>();
    else if (name == "op")
        req.op = text();
    else if (name == "body")
        req.body = v;
}

// The value's fitness for a field; an empty text when it fits.
std::string check_field(const Field& f, const json& v) {
    switch (f.type) {
        case FieldType::Text:
            return v.is_string() ? "" : invalid_type(v, "a string");
        case FieldType::Bool:
            return v.is_boolean() ? "" : invalid_type(v, "a boolean");
        case FieldType::U64:
            if (v.is_number_unsigned()) return "";
            if (v.is_number_integer()) return "invalid value: " + unexpected(v) + ", expected u64";
            return invalid_type(v, "u64");
        case FieldType::Any:
            return "";
    }
    return "";
}

std::expected<Req, std::string> fields_by_name(Req::Kind kind, const std::vector<Member>& rest) {
    const Variant& var = variants()[static_cast<std::size_t>(kind)];
    Req req;
    req.kind = kind;
    std::vector<bool> seen(var.fields.size(), false);
    for (const Member& m : rest) {
        for (std::size_t i = 0; i < var.fields.size(); ++i) {
            if (var.fields[i].name != m.name) continue;
            if (seen[i]) return std::unexpected("duplicate field `" + m.name + "`");
            if (auto e = check_field(var.fields[i], m.value); !e.empty()) return std::unexpected(e);
            seen[i] = true;
            set_field(req, m.name, m.value);
        }
    }
    for (std::size_t i = 0; i < var.fields.size(); ++i)
        if (!seen[i])
            return std::unexpected("missing field `" + std::string(var.fields[i].name) + "`");
    return req;
}

std::expected<Req, std::string> read_object(std::string_view text, std::size_t begin) {
    Scanner s(text, begin);
    s.expect('{');
    std::optional<Req::Kind> kind;
    std::vector<Member> rest;
    for (;;) {
        s.skip_blanks();
        if (s.peek() == '}') break;
        auto [kb, ke] = s.skip_value();
        std::string name = parse_slice(text, kb, ke).get<std::string>();
        s.expect(':');
        auto [vb, ve] = s.skip_value();
        if (name == "cmd") {
            if (kind) return std::unexpected("duplicate field `cmd`" + position(text, ke - 1));
            json v = parse_slice(text, vb, ve);
            if (!v.is_string())
                return std::unexpected(invalid_type(v, "variant identifier") +
                                       position(text, ve - 1));
            kind = req_variant(v.get<std::string>());
            if (!kind)
                return std::unexpected(unknown_variant(v.get<std::string>()) +
                                       position(text, ve - 1));
        } else {
            rest.push_back({std::move(name), parse_slice(text, vb, ve)});
        }
        s.skip_blanks();
        if (s.peek() == ',') s.expect(',');
    }
    if (!kind) return std::unexpected("missing field `cmd`" + position(text, s.at()));
    return fields_by_name(*kind, rest);
}

std::expected<Req, std::string> read_array(std::string_view text, std::size_t begin) {
    Scanner s(text, begin);
    s.expect('[');
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    for (;;) {
        s.skip_blanks();
        if (s.peek() == ']') break;
        elements.push_back(s.skip_value());
        s.skip_blanks();
        if (s.peek() == ',') s.expect(',');
    }
    if (elements.empty()) return std::unexpected("missing field `cmd`" + position(text, s.at()));
    json name = parse_slice(text, elements[0].first, elements[0].second);
    std::size_t name_end = elements[0].second - 1;
    if (!name.is_string())
        return std::unexpected(invalid_type(name, "variant identifier") + position(text, name_end));
    auto kind = req_variant(name.get<std::string>());
    if (!kind)
        return std::unexpected(unknown_variant(name.get<std::string>()) + position(text, name_end));
    const Variant& var = variants()[static_cast<std::size_t>(*kind)];
    std::size_t given = elements.size() - 1, wanted = var.fields.size();
    Req req;
    req.kind = *kind;
    for (std::size_t i = 0; i < wanted; ++i) {
        if (i >= given) {
            return std::unexpected("invalid length " + std::to_string(given) +
                                   ", expected struct variant Req::" + std::string(var.type_name) +
                                   " with " + std::to_string(wanted) +
                                   (wanted == 1 ? " element" : " elements"));
        }
        json v = parse_slice(text, elements[i + 1].first, elements[i + 1].second);
        if (auto e = check_field(var.fields[i], v); !e.empty()) return std::unexpected(e);
        set_field(req, var.fields[i].name, v);
    }
    if (given > wanted)
        return std::unexpected("invalid length " + std::to_string(given) + ", expected " +
                               std::to_string(wanted) +
                               (wanted == 1 ? " element in sequence" : " elements in sequence"));
    return req;
}

// The reader's own description of a syntax error, with the position in the whole text.
std::string syntax_error(const json::parse_error& e, std::string_view text, std::size_t offset) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto colon = what.find(": ", what.find("column")); colon != std::string::npos)
        what = what.substr(colon + 2);
    std::size_t at = offset + (e.byte > 0 ? e.byte - 1 : 0);
    return what + position(text, at);
}

}  // namespace

static std::expected<Req, std::string> read_request_value(std::string_view text);

std::string_view req_name(Req::Kind kind) {
    return variants()[static_cast<std::size_t>(kind)].cmd;
}

std::optional<Req::Kind> req_variant(std::string_view name) {
    for (std::size_t i = 0; i < variants().size(); ++i)
        if (variants()[i].cmd == name) return static_cast<Req::Kind>(i);
    return std::nullopt;
}

std::expected<Req, std::string> read_request(std::string_view text) {
    // A value the reader refuses past the syntax (a number beyond a double's range) throws its
    // own kind of exception: every one becomes this request's refusal, never the worker's end.
    try {
        return read_request_value(text);
    } catch (const json::exception& e) {
        std::string what = e.what();
        if (what.starts_with("[json.exception.")) what = what.substr(what.find("] ") + 2);
        return std::unexpected(what);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

static std::expected<Req, std::string> read_request_value(std::string_view text) {
    if (auto deep = too_deep(text))
        return std::unexpected("recursion limit exceeded" + position(text, *deep));
    Scanner s(text);
    auto [begin, end] = s.skip_value();
    json value;
    try {
        value = parse_slice(text, begin, end);
    } catch (const json::parse_error& e) {
        return std::unexpected(syntax_error(e, text, begin));
    }
    s.skip_blanks();
    if (s.at() < text.size())
        return std::unexpected("trailing characters" + position(text, s.at()));
    if (value.is_object()) return read_object(text, begin);
    if (value.is_array()) return read_array(text, begin);
    return std::unexpected(invalid_type(value, "internally tagged enum Req") +
                           position(text, end - 1));
}

std::uint64_t request_id(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (!v.is_object()) return 0;
    auto it = v.find("id");
    if (it == v.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

}  // namespace vemto
