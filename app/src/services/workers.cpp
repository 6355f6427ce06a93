#include "services/workers.hpp"

#include "services/account.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"
#include "services/viewer.hpp"

namespace vemto {
using nlohmann::json;

json error_reply(std::string_view message) {
    return json{{"ok", false}, {"error", message}};
}

namespace {

json not_built(const Req& req) {
    return error_reply("not built yet: " + std::string(req_name(req.kind)));
}

json start_agent(const Services& s) {
    {
        std::lock_guard lock(s.mayday->mutex);
        if (s.mayday->child_is_running())
            return error_reply("stop Quick Support before starting unattended access");
    }
    std::lock_guard lock(s.agent->mutex);
    if (auto r = start_unattended_agent(*s.agent); !r) return error_reply(r.error());
    return json{{"ok", true}};
}

json stop_agent(const Services& s) {
    {
        std::lock_guard lock(s.mayday->mutex);
        s.mayday->cancel_unattended_resume();
    }
    std::lock_guard lock(s.agent->mutex);
    stop_child(*s.agent);
    return json{{"ok", true}};
}

// The body of a worker: one reply per request text, until the queue closes or the loop ends.
template <typename Answer>
void worker_loop(RequestQueue::Receiver& queue, EventProxy& proxy, Answer answer) {
    while (auto text = queue.recv()) {
        if (!proxy.post(app_event::Reply{answer(*text)})) return;
    }
}

}  // namespace

json handle_request(Req req, const Services& s) {
    using K = Req::Kind;
    switch (req.kind) {
        case K::StartAgent:
            return start_agent(s);
        case K::StopAgent:
            return stop_agent(s);
        case K::Status:
            return status_command(s);
        case K::SignIn:
            return sign_in(req, s, default_service_settings());
        case K::SignOut:
            return sign_out(s);
        case K::Hosts:
            return hosts_command(s, default_service_settings());
        case K::RemoveHost:
            return remove_host(req, s, default_service_settings());
        case K::PowerHost:
            return power_host(req, s, default_service_settings());
        case K::SetAutostart:
            return set_autostart_command(req);
        case K::Fleet:
            return fleet_command(req, s, default_service_settings());
        case K::OpenViewer:
            return open_viewer(req, s, default_service_settings());
        case K::StartMayday:
        case K::MaydayStatus:
        case K::RespondMayday:
        case K::RotateMayday:
        case K::StopMayday:
        case K::OpenMaydayScanner:
            return run_mayday_command(*s.mayday, req);
    }
    return not_built(req);
}

std::string reply_text(const std::string& request, const json& reply_without_id) {
    json reply = reply_without_id;
    if (reply.is_object()) reply["id"] = request_id(request);
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
// A command that throws still gets its one reply; the worker goes on with the next.
template <typename Run>
json guarded(Run run) {
    try {
        return run();
    } catch (const std::exception& e) {
        return error_reply("couldn't complete that: " + std::string(e.what()));
    }
}
}  // namespace

std::string answer_request(const std::string& text, const Services& services) {
    auto req = read_request(text);
    if (!req) return reply_text(text, error_reply("bad request: " + req.error()));
    return reply_text(text, guarded([&] { return handle_request(std::move(*req), services); }));
}

std::string answer_control_request(const std::string& text, MaydayRun& mayday) {
    auto req = read_request(text);
    if (!req) return reply_text(text, error_reply("bad request: " + req.error()));
    using K = Req::Kind;
    if (req->kind != K::StopMayday && req->kind != K::RespondMayday && req->kind != K::MaydayStatus)
        return reply_text(text, error_reply("request was routed to the wrong local-control queue"));
    return reply_text(text, guarded([&] { return run_mayday_command(mayday, *req); }));
}

void request_worker(RequestQueue::Receiver queue, std::shared_ptr<EventProxy> proxy,
                    Services services) {
    worker_loop(queue, *proxy, [&](const std::string& t) { return answer_request(t, services); });
}

void control_worker(RequestQueue::Receiver queue, std::shared_ptr<EventProxy> proxy,
                    std::shared_ptr<MaydayRun> mayday) {
    worker_loop(queue, *proxy,
                [&](const std::string& t) { return answer_control_request(t, *mayday); });
}

}  // namespace vemto
