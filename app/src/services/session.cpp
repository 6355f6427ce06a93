#include "services/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/folders.hpp"

namespace vemto {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the object's text names a member twice (the JSON reader would keep the last).
bool has_duplicate_member(std::string_view text) {
    bool dup = false;
    // The top level is all app.json has: count its keys by hand.
    std::vector<std::string> keys;
    json::parser_callback_t collect = [&](int d, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::key && d == 1) {
            auto k = parsed.get<std::string>();
            if (std::find(keys.begin(), keys.end(), k) != keys.end()) dup = true;
            keys.push_back(k);
        }
        return true;
    };
    json ignored = json::parse(text, collect, false);
    (void)ignored;
    return dup;
}

}  // namespace

fs::path app_json_path() {
    return data_dir() / "app.json";
}
fs::path agent_json_path() {
    return data_dir() / "agent.json";
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c >> 5) == 6) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c >> 4) == 14) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c >> 3) == 30) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

std::optional<AppState> parse_app_state(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (!v.is_object() || has_duplicate_member(text)) return std::nullopt;
    auto email = v.find("email");
    auto name = v.find("machine_name");
    auto token = v.find("token");
    if (email == v.end() || !email->is_string() || name == v.end() || !name->is_string())
        return std::nullopt;
    if (token != v.end() && !token->is_string()) return std::nullopt;
    AppState s{email->get<std::string>(), name->get<std::string>(), ""};
    if (token != v.end()) s.token = token->get<std::string>();
    return s;
}

void save_app_json(const AppState& state) {
    nlohmann::ordered_json j;
    j["email"] = state.email;
    j["machine_name"] = state.machine_name;
    std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
    int fd = ::open(app_json_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::optional<std::string> read_stored_token(CredentialStore& store) {
    auto blob = store.read();
    if (!blob || blob->empty() || blob->size() > MAX_TOKEN_BYTES || !is_valid_utf8(*blob))
        return std::nullopt;
    return blob;
}

std::expected<void, std::string> store_account_session(CredentialStore& store,
                                                       const std::string& token) {
    if (token.empty() || token.size() > MAX_TOKEN_BYTES)
        return std::unexpected(std::string("the account credential has an unsafe size"));
    if (auto r = store.write(token); !r)
        return std::unexpected("the keyring refused the session: " + r.error());
    return {};
}

AppState load_session(CredentialStore& store) {
    AppState state;
    if (auto text = read_file(app_json_path()))
        if (auto parsed = parse_app_state(*text)) state = std::move(*parsed);
    if (auto stored = read_stored_token(store)) {
        state.token = std::move(*stored);
    } else if (!state.token.empty()) {
        if (!store_account_session(store, state.token)) state.token.clear();
    }
    save_app_json(state);
    return state;
}

std::optional<std::string> read_agent_identity() {
    auto text = read_file(agent_json_path());
    if (!text) return std::nullopt;
    json v = json::parse(*text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    auto id = v.find("device_id");
    if (id == v.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    auto name = v.find("name");
    if (name != v.end() && name->is_string()) return name->get<std::string>();
    return std::string("This PC");
}

}  // namespace vemto
