// A browser driven over its DevTools pipe: the browser reads commands on its descriptor 3 and
// writes replies and events on its descriptor 4, each message one JSON text ended by a NUL byte.
// This process alone holds the other ends, so nothing else on the machine can drive the browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vemto {

class DevToolsPipe {
  public:
    // Called on the reader thread for every event; it must not wait for a reply (use post()).
    using EventHandler = std::function<void(const nlohmann::json& event)>;

    // Starts `program` with `args`; `on_gone` runs on the reader thread once the browser has
    // closed its end (it ended or crashed).
    static std::expected<std::unique_ptr<DevToolsPipe>, std::string> launch(
        const std::string& program, const std::vector<std::string>& args, EventHandler on_event,
        std::function<void()> on_gone);
    // Asks the browser to close, waits up to `grace` for it to end, then ends it by force.
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // One command and its reply's "result", or the reply's error message (or why none came).
    std::expected<nlohmann::json, std::string> call(
        const std::string& method, nlohmann::json params = nlohmann::json::object(),
        const std::string& session = "",
        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // One command whose reply nobody waits for; safe on the reader thread.
    void post(const std::string& method, nlohmann::json params = nlohmann::json::object(),
              const std::string& session = "");
    // Browser.close, then the end of the process within `grace` (by force after it).
    void close(std::chrono::milliseconds grace);
    bool gone() const;
    pid_t pid() const { return pid_; }

  private:
    DevToolsPipe() = default;
    bool send(const nlohmann::json& message);
    void read_loop(int fd);

    struct Pending {
        std::optional<nlohmann::json> reply;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<long, std::shared_ptr<Pending>> pending_;
    long next_id_ = 0;
    bool gone_ = false;
    std::mutex write_mu_;
    int to_browser_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    EventHandler on_event_;
    std::function<void()> on_gone_;
    std::thread reader_;
};

}  // namespace vemto
