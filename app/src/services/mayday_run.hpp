// The Quick Support run: the "mayday" agent child, its input pipe, the reader of its output,
// the page's six Quick Support commands and the safe stop that quit, close and sign-out use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "services/mayday_lines.hpp"

namespace vemto {

struct AgentSlot;
struct Req;

class MaydayRun : public std::enable_shared_from_this<MaydayRun> {
  public:
    // Without a slot the run neither stops nor restarts unattended access.
    explicit MaydayRun(std::shared_ptr<AgentSlot> slot = nullptr);
    virtual ~MaydayRun();
    MaydayRun(const MaydayRun&) = delete;
    MaydayRun& operator=(const MaydayRun&) = delete;

    std::mutex mutex;  // the run record's lock; taken before `AgentSlot`'s and the state's

    // Each call below expects the caller to hold `mutex`.
    virtual bool child_is_running();
    virtual bool stop_confirmed();
    // The `running` flag of the shared state.
    virtual bool running();
    virtual void cancel_unattended_resume();
    // Starts the safe stop: the Quick Support status, or the sentence why the revoke line
    // could not be sent.
    virtual std::expected<nlohmann::json, std::string> revoke_mayday(bool keep_resume);
    // Ends the agent's input: the agent takes that as a revoke.
    virtual void close_input();
    std::expected<void, std::string> write_mayday_line(const std::string& text);
    // Starts the unattended agent again (its error is ignored); takes the slot's lock.
    void restart_unattended();

    std::shared_ptr<MaydayShared> shared() const { return shared_; }

    // How long a stop may wait for the agent's confirmation before the app ends the agent
    // itself: without the service the confirmation never comes, and an invitation whose agent
    // is gone lets nobody in.
    std::chrono::milliseconds stop_bound{15000};

    // Where the agent program is (default: beside the app) and how the helper's page opens.
    std::function<std::optional<std::filesystem::path>()> agent_program;
    std::function<std::expected<void, std::string>(const std::string& url)> open_url;

  private:
    friend nlohmann::json run_mayday_command(MaydayRun&, const Req&);
    nlohmann::json start(const std::string& access);
    nlohmann::json status();
    nlohmann::json rotate();
    nlohmann::json stop();
    nlohmann::json decide(const Req& req);
    nlohmann::json open_scanner();
    // The end of a stop that `stop_bound` saw unconfirmed; takes the run's lock.
    void end_locally(std::uint64_t generation);

    std::shared_ptr<AgentSlot> slot_;
    std::shared_ptr<MaydayShared> shared_ = std::make_shared<MaydayShared>();
    std::optional<ChildProcess> child_;
    int input_ = -1;
    std::uint64_t counter_ = 0;
};

// The reply to one of the six Quick Support commands (the caller holds no lock).
nlohmann::json run_mayday_command(MaydayRun& run, const Req& req);

// The status snapshot reply {"ok": true, "status": ...}.
nlohmann::json mayday_status_reply(MaydayShared& shared);

// "wss://host/ws" for an https origin, "ws://host/ws" for a loopback http one.
std::string mayday_signaling_url(const std::string& origin);

// Restarts unattended access when this run is still the current one and asked for it; false
// when a newer run has started. Takes the run's lock, then the slot's.
bool resume_unattended_after_mayday(MaydayRun& run, std::uint64_t generation);

// The reader of one run's output; owns `fd`.
void mayday_reader(std::weak_ptr<MaydayRun> run, std::shared_ptr<MaydayShared> shared, int fd,
                   std::uint64_t generation);

// Splits the agent's output into lines: at most 8192 bytes each ("\r" included), "\r\n" ends
// a line too; an over-long or non-UTF-8 line comes out as bad.
class MaydayLineSplitter {
  public:
    struct Line {
        std::string text;
        bool bad = false;
    };
    std::vector<Line> feed(std::string_view bytes);
    std::optional<Line> finish();  // what is left at the end of the stream

  private:
    std::string collected_;
    bool skipping_ = false;
};

inline constexpr std::size_t MAYDAY_MAX_LINE = 8192;  // longer lines are the agent misbehaving

}  // namespace vemto
