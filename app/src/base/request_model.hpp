// The page's request texts, read into `Req`, and the id every reply carries back.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vemto {

struct Req {
    // In the order of the "unknown variant" list and of the positional form.
    enum class Kind {
        Status,
        SignIn,
        SignOut,
        StartAgent,
        StopAgent,
        StartMayday,
        MaydayStatus,
        RespondMayday,
        RotateMayday,
        StopMayday,
        OpenMaydayScanner,
        Hosts,
        RemoveHost,
        PowerHost,
        OpenViewer,
        SetAutostart,
        Fleet,
    };
    Kind kind = Kind::Status;
    // Fields, filled for the commands that name them.
    std::string email, password, name;  // SignIn; name also OpenViewer
    std::string access;                 // StartMayday
    std::string request_id, approval_nonce, stage;
    bool allow = false;
    std::uint64_t generation = 0;  // RespondMayday
    std::string device_id;         // RemoveHost, PowerHost, OpenViewer
    std::string action;            // PowerHost
    bool on = false;               // SetAutostart
    std::string op;                // Fleet
    nlohmann::json body;           // Fleet
};

// The "cmd" name of a variant, and back.
std::string_view req_name(Req::Kind kind);
std::optional<Req::Kind> req_variant(std::string_view name);

// The whole text as one request, or the description that follows "bad request: ".
std::expected<Req, std::string> read_request(std::string_view text);

// The top-level "id" when the text is JSON and it is a non-negative 64-bit integer; else 0.
std::uint64_t request_id(std::string_view text);

}  // namespace vemto
