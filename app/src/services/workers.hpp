// The two worker threads that answer the page's requests, and the dispatcher they run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/app_event.hpp"
#include "base/request_model.hpp"
#include "services/request_queue.hpp"
#include "services/session.hpp"

namespace vemto {

struct AgentSlot;
struct HttpOutcome;
class MaydayRun;
class CredentialStore;

// What the app's own calls last learnt of the service; This PC says no more than this.
struct ServiceHealth {
    enum Reach : int { Unknown, Reached, Unreachable };
    enum Listed : int { NoList, Absent, ListedOnline, ListedOffline };
    std::atomic<int> reach{Unknown};
    std::atomic<int> listed{NoList};  // this PC in the account's last machine list
    // One call's outcome; `machines` is the list it brought, when it brought one.
    void record(const HttpOutcome& outcome, const nlohmann::json* machines = nullptr);
    void forget() {
        reach = Unknown;
        listed = NoList;
    }
};

struct SessionRecord {
    std::mutex mutex;
    AppState state;
    ServiceHealth health;
};

struct Services {
    std::shared_ptr<SessionRecord> session;
    std::shared_ptr<AgentSlot> agent;
    std::shared_ptr<MaydayRun> mayday;
    std::shared_ptr<CredentialStore> store;  // the account token's home
};

// {"ok": false, "error": message}
nlohmann::json error_reply(std::string_view message);

nlohmann::json handle_request(Req request, const Services& services);

// Steps shared by both workers: the reply text for one request text.
std::string reply_text(const std::string& request, const nlohmann::json& reply_without_id);
std::string answer_request(const std::string& text, const Services& services);
std::string answer_control_request(const std::string& text, MaydayRun& mayday);

void request_worker(RequestQueue::Receiver queue, std::shared_ptr<EventProxy> proxy,
                    Services services);
void control_worker(RequestQueue::Receiver queue, std::shared_ptr<EventProxy> proxy,
                    std::shared_ptr<MaydayRun> mayday);

}  // namespace vemto
