#pragma once
// Stand-in for the remote-access service, for tests and the demo. It runs its own io_context on
// one thread, so it can be used from plain test code and from coroutines alike.
//
// HTTP
//   POST /api/app/login   {"email","password","name"[,"fingerprint"]} -> 200 {"deviceId","key"}
//                         401 for an unknown account or a wrong password, 400 for a body that
//                         is not a JSON object with string "email" and "password".
//   GET  anything added with add_page() or below a folder given to serve_dir().
//   GET  /downloads/...    the answers set through downloads(), written raw (lengths, cuts, stalls)
//
// Agent signaling, WebSocket at /ws
//   The agent sends {"t":"register","deviceId","key",...}; a known device with the right key gets
//   {"t":"registered","deviceId","requireApproval"}, anything else {"t":"error","message":
//   "bad device key"} (the connection stays open). Every text frame an agent sends is recorded
//   in order (agent_messages()).
//
// Viewer relay, WebSocket at /viewer
//   viewer -> {"t":"connect","deviceId":ID, ...}: every other member of that message ("mode",
//             "res", "monitor", "monitorId", "capabilities", "scopes", "requireApproval",
//             "iceServers", ...) is copied into the agent's "incoming"; "iceServers" defaults
//             to []. A device that is not registered answers {"t":"error","message":
//             "device offline"} and closes.
//   service -> viewer {"t":"session","session":SID}; agent gets {"t":"incoming","session":SID,...}
//   viewer -> {"t":"signal","data":X}   becomes for the agent {"t":"signal","session":SID,"data":X}
//   agent  -> {"t":"signal","session":SID,"data":X} reaches the viewer unchanged
//   agent  -> {"t":"bye","session":SID}  reaches the viewer, then the viewer socket is closed
//   viewer leaves                        the agent gets {"t":"peer-gone","session":SID,
//                                        "reason":"viewer left"}
//   the agent's connection drops         the viewer gets {"t":"peer-gone","session":SID,
//                                        "reason":"agent offline"} and is closed
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/downloads_side.hpp"
#include "service/fleet_side.hpp"
#include "service/mayday_side.hpp"
#include "service/portal_side.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr::testing {

struct ServiceOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port
};

// One text frame an agent sent, with the connection it came on (numbered from 1 in accept order)
// and the device that connection registered as ("" before a good "register").
struct AgentMessage {
    uint64_t connection = 0;
    std::string device_id;
    json msg;         // a JSON value; frames that are not JSON are kept as a JSON string
    std::string raw;  // the frame's bytes as they came
    std::chrono::steady_clock::time_point at;
};

struct AgentConnectionInfo {
    uint64_t connection = 0;
    std::string device_id;  // "" until registered
    bool open = false;
    std::chrono::steady_clock::time_point opened;
};

class TestService {
  public:
    static Result<std::unique_ptr<TestService>> start(ServiceOptions options = {});
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    uint16_t port() const;
    std::string http_url() const;    // "http://127.0.0.1:PORT"
    std::string ws_url() const;      // "ws://127.0.0.1:PORT/ws"
    std::string viewer_url() const;  // "ws://127.0.0.1:PORT/viewer"

    // --- accounts and devices
    void add_account(const std::string& email, const std::string& password);
    // Makes a device known without enrollment; its registrations are then accepted.
    void add_device(const std::string& device_id, const std::string& key);
    void set_require_approval(const std::string& device_id, bool required);
    // Every login request body, parsed (a JSON string when it was not JSON), in order.
    std::vector<json> login_requests() const;
    // Answers every later login with this status and raw body instead of the account check.
    void set_login_override(int status, std::string body);
    void clear_login_override();
    // Devices handed out by logins: device id -> key.
    std::vector<std::pair<std::string, std::string>> devices() const;

    // --- agents
    std::vector<AgentMessage> agent_messages() const;
    size_t agent_message_count() const;
    // Waits for an agent message at index >= from that satisfies pred; returns its index.
    std::optional<size_t> wait_agent_message(const std::function<bool(const AgentMessage&)>& pred,
                                             std::chrono::milliseconds timeout,
                                             size_t from = 0) const;
    // Same, for the first message of type "t" at index >= from.
    std::optional<AgentMessage> wait_message_type(const std::string& type,
                                                  std::chrono::milliseconds timeout,
                                                  size_t from = 0) const;
    std::vector<AgentConnectionInfo> agent_connections() const;
    // Sends a JSON text frame on the newest open connection registered as device_id.
    bool send_to_agent(const std::string& device_id, const json& msg);
    // Sends any frame on a connection (text or binary); for tests of odd input.
    bool send_raw(uint64_t connection, std::string payload, bool binary = false);
    // Sends a WebSocket Close frame on a connection.
    bool close_agent(uint64_t connection);
    // Closes every agent connection's socket at once, without a Close frame.
    void drop_agents();
    // While set, new agent upgrades at /ws are refused with 503.
    void set_refuse_agents(bool refuse);
    // While set, agent connections are left unread and unanswered (their pings get no pong).
    // Setting it freezes the open connections too.
    void set_silent(bool silent);

    // --- viewer relay
    std::vector<std::string> sessions() const;  // live session ids, oldest first

    // --- support invitations (see service/mayday_side.hpp)
    std::optional<MaydayInviteInfo> mayday_invite() const;  // the newest invitation
    // Sends a helper's approval request to the newest invitation's host; nullopt without one.
    std::optional<MaydayApprovalInfo> mayday_request_approval(
        const json& scopes, const std::string& email = "helper@example.com",
        std::chrono::milliseconds ttl = std::chrono::seconds(60));
    std::optional<MaydayApprovalInfo> mayday_approval(const std::string& request_id) const;
    // Edits every later registration reply (forged replies); nullptr stops editing.
    void set_mayday_registration_edit(std::function<json(json)> edit);
    // While set, support registrations get no reply.
    void set_mayday_ignore_registrations(bool ignore);

    // --- update files below "/downloads/" (see service/downloads_side.hpp)
    DownloadsSide& downloads();

    // --- the account side the desktop app uses (see service/portal_side.hpp)
    PortalSide& portal();
    // --- its fleet requests, carried out by the agents (see service/fleet_side.hpp)
    FleetSide& fleet();

    // --- static pages
    void add_page(const std::string& path, const std::string& content_type, std::string body);
    void serve_dir(const std::string& url_prefix, const std::string& dir);

    // Stops listening and closes every socket; restart() listens again on the same port.
    void stop();
    Result<> restart();

    struct Impl;

  private:
    explicit TestService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::testing
