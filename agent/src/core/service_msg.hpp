#pragma once
// Messages of the service on the signaling connection, parsed once into typed records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

struct ServerMsg {
    struct Registered {
        std::optional<std::string> device_id;  // "deviceId"
        std::optional<std::string> code;
        std::optional<bool> require_approval;  // "requireApproval"
        std::optional<std::string> scan_token;
        std::optional<std::string> resume_token;
        std::optional<uint64_t> expires_at;
        std::optional<std::string> join_url;
        std::optional<json> scopes;
        std::optional<uint64_t> protocol;
    };
    struct Prefs {
        std::optional<bool> require_approval;
    };
    struct Incoming {
        std::string session;
        std::optional<std::string> request_id;
        std::optional<std::string> approval_nonce;
        json ice_servers = json::array();  // "iceServers"
        std::string mode = "full";
        std::optional<std::string> res;
        std::optional<uint64_t> monitor;
        std::optional<std::string> monitor_id;  // "monitorId"
        std::optional<bool> require_approval;
        std::optional<json> capabilities;  // a present null counts as present
        std::optional<json> scopes;
    };
    struct MaydayApprovalRequest {
        std::string request_id;
        std::string approval_nonce;
        std::string helper_email;      // "helper" -> "email"
        bool helper_verified = false;  // "helper" -> "verified"
        json scopes;                   // null when missing
        std::optional<uint64_t> expires_at;
    };
    struct MaydayApprovalCancelled {
        std::string request_id;
        std::optional<std::string> approval_nonce;
        std::optional<std::string> code;
        std::string reason;
    };
    struct Signal {
        std::string session;
        json data;  // null when missing; any JSON type otherwise
    };
    struct PeerGone {
        std::string session;
        std::optional<std::string> reason;
    };
    struct Power {
        std::string action;
        std::optional<std::string> idempotency_key;
        std::optional<std::string> idempotency_namespace;
    };
    struct Rpc {
        std::string id;
        std::string op;
        json args;  // null when missing
        std::optional<std::string> idempotency_namespace;
    };
    struct Update {
        std::optional<std::string> idempotency_key;
        std::optional<std::string> idempotency_namespace;
    };
    struct Error {
        std::string message;
        std::optional<std::string> code;
        std::optional<uint64_t> retry_after;
        std::optional<bool> invite_active;
    };
    struct MaydayRevoked {};
    struct Other {};

    using Variant =
        std::variant<Registered, Prefs, Incoming, MaydayApprovalRequest, MaydayApprovalCancelled,
                     Signal, PeerGone, Power, Rpc, Update, Error, MaydayRevoked, Other>;
    Variant v = Other{};

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&v);
    }
    template <typename T>
    T* get() {
        return std::get_if<T>(&v);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
};

// Every JSON value gives exactly one message; ServerMsg::Other when nothing fits.
ServerMsg parse_server_message(const json& value);

// One text frame of the service: an error for text that is not JSON or is nested deeper than
// MAX_JSON_DEPTH, the message otherwise.
Result<ServerMsg> parse_service_frame(std::string_view text);

}  // namespace zr
