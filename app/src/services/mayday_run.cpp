#include "services/mayday_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "base/build_settings.hpp"
#include "base/request_model.hpp"
#include "platform/startup_log.hpp"
#include "services/agent_slot.hpp"
#include "services/session.hpp"
#include "services/workers.hpp"

namespace vemto {
using nlohmann::json;

namespace {

constexpr std::size_t READ_CHUNK = 2048;  // one read of the agent's output
constexpr const char* NOT_RUNNING = "Quick Support is not running";
constexpr const char* XDG_OPEN = "/usr/bin/xdg-open";  // by absolute path: nothing looked up

void start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// The opener answers at once when no browser is set up; one still running after this has
// handed the page to a browser that keeps it.
constexpr auto OPENER_VERDICT = std::chrono::seconds(3);

std::expected<void, std::string> open_with_xdg(const std::string& url) {
    SpawnOptions o;
    o.program = XDG_OPEN;
    o.args = {url};
    o.in = o.out = o.err = Stdio::Null;
    auto child = spawn_process(o);
    if (!child) return std::unexpected(child.error());
    auto end = std::chrono::steady_clock::now() + OPENER_VERDICT;
    while (child->running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!child->running()) {
        int status = child->wait();
        if (status != 0)
            return std::unexpected("no web browser could open it (the opener ended with status " +
                                   std::to_string(status) + "); open " + url +
                                   " in a browser yourself");
        return {};
    }
    // Still opening: reaped later so it leaves no zombie.
    start_detached([c = std::make_shared<ChildProcess>(std::move(*child))] { c->wait(); });
    return {};
}

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

json ok_status(const MaydayState& copy) {
    return json{{"ok", true}, {"status", write_mayday_status(copy)}};
}

MaydayState snapshot(MaydayShared& shared) {
    std::lock_guard lock(shared.mutex);
    return clone_mayday_state(shared.state);
}

bool is_approval_field_valid(const Req& r) {
    return is_canonical_uuid(r.request_id) && is_valid_invite_token(r.approval_nonce) &&
           asked_stage(r.stage);
}

}  // namespace

json mayday_status_reply(MaydayShared& shared) {
    return ok_status(snapshot(shared));
}

std::string mayday_signaling_url(const std::string& origin) {
    if (origin.starts_with("https://")) return "wss://" + origin.substr(8) + "/ws";
    if (origin.starts_with("http://")) return "ws://" + origin.substr(7) + "/ws";
    return origin + "/ws";
}

MaydayRun::MaydayRun(std::shared_ptr<AgentSlot> slot)
    : agent_program(agent_exe_path), open_url(open_with_xdg), slot_(std::move(slot)) {}

MaydayRun::~MaydayRun() {
    if (input_ >= 0) ::close(input_);
}

bool MaydayRun::child_is_running() {
    if (!child_) return false;
    if (child_->running()) return true;
    child_.reset();
    close_input();
    return false;
}

bool MaydayRun::stop_confirmed() {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.revocation_confirmed || shared_->state.ended_locally;
}

bool MaydayRun::running() {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.running;
}

void MaydayRun::cancel_unattended_resume() {
    std::lock_guard lock(shared_->mutex);
    shared_->state.resume_unattended = false;
}

void MaydayRun::close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

std::expected<void, std::string> MaydayRun::write_mayday_line(const std::string& text) {
    if (!child_is_running()) return std::unexpected(std::string(NOT_RUNNING));
    if (input_ < 0)
        return std::unexpected(std::string("the Quick Support control channel is unavailable"));
    int err = 0;
    if (!write_all(input_, text, err) || !write_all(input_, "\n", err))
        return std::unexpected("couldn't control Quick Support: " +
                               std::string(std::strerror(err)));
    return {};
}

std::expected<json, std::string> MaydayRun::revoke_mayday(bool keep_resume) {
    if (!child_is_running()) {
        auto copy = snapshot(*shared_);
        if (copy.revocation_confirmed) return write_mayday_status(copy);
        return std::unexpected(std::string(NOT_RUNNING));
    }
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = shared_->state;
        s.resume_unattended = s.resume_unattended && keep_resume;
        if (s.stopping) return write_mayday_status(s);
        clear_mayday_session(s);
        s.retired_invite_armed = true;
        s.retired_invite_fingerprint.reset();
        s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
        s.last_invite.reset();
        s.phase = MaydayPhase::stopping;
        s.message = "Revoking the invitation and safely ending support\u2026";
        s.rotating = false;
        s.stopping = true;
    }
    if (auto w = write_mayday_line("ZR_MAYDAY_REVOKE"); !w) {
        std::lock_guard lock(shared_->mutex);
        set_mayday_error(shared_->state, w.error());
        return std::unexpected(w.error());
    }
    std::uint64_t generation = snapshot(*shared_).generation;
    start_detached([run = weak_from_this(), generation, bound = stop_bound] {
        std::this_thread::sleep_for(bound);
        if (auto r = run.lock()) r->end_locally(generation);
    });
    return write_mayday_status(snapshot(*shared_));
}

void MaydayRun::end_locally(std::uint64_t generation) {
    {
        std::lock_guard run_lock(mutex);
        {
            std::lock_guard lock(shared_->mutex);
            auto& s = shared_->state;
            if (s.generation != generation || !s.running || !s.stopping || s.revocation_confirmed)
                return;
            s.ended_locally = true;
            s.running = false;
            s.stopping = false;
            s.phase = MaydayPhase::stopped;
            s.message =
                "Quick Support ended on this PC. The Vemto service could not be reached to "
                "confirm it, so Vemto stopped the support program itself: nobody can join with "
                "that invitation any more.";
            if (s.resume_unattended) s.message += " Unattended access is starting again.";
        }
        if (child_) child_->kill_and_wait();
        child_.reset();
        close_input();
    }
    resume_unattended_after_mayday(*this, generation);
}

void MaydayRun::restart_unattended() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    (void)start_unattended_agent(*slot_);
}

json MaydayRun::start(const std::string& access) {
    if (access != "view" && access != "control")
        return error_reply("choose View only or Allow control before creating an invite");
    std::lock_guard run_lock(mutex);
    if (child_is_running()) return error_reply("Quick Support is already running");
    bool was_running = false;
    if (slot_) {
        std::lock_guard lock(slot_->mutex);
        was_running = agent_child_running(*slot_);
        if (was_running) stop_child(*slot_);
    }
    bool resume;
    {
        std::lock_guard lock(shared_->mutex);
        resume = was_running || shared_->state.resume_unattended;
    }
    counter_ = counter_ == std::numeric_limits<std::uint64_t>::max() ? 1 : counter_ + 1;
    std::uint64_t generation = counter_;

    auto program = agent_program ? agent_program() : std::nullopt;
    std::expected<ChildProcess, std::string> child =
        std::unexpected(std::string("it is not in the app's folder"));
    if (program) {
        SpawnOptions o;
        o.program = *program;
        o.args = {"mayday", "--url", mayday_signaling_url(service_origin()), "--access", access};
        o.env = {{"ZR_UI_BRIDGE", "1"},
                 {"ZR_PARENT_PID", std::to_string(::getpid())},
                 {"ZR_APP_VERSION", APP_VERSION},
                 {"ZR_APP_BUILD", std::to_string(APP_BUILD)}};
        o.in = Stdio::Pipe;
        o.out = Stdio::Pipe;
        o.err = Stdio::Null;
        child = spawn_process(o);
    }
    if (!child) {
        if (resume) restart_unattended();
        return error_reply("couldn't start zr-agent for Quick Support: " + child.error());
    }
    int out = child->take_stdout();
    int in = child->take_stdin();
    if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        child->kill_and_wait();
        if (resume) restart_unattended();
        return error_reply("couldn't create private Quick Support control channels");
    }
    {
        std::lock_guard lock(shared_->mutex);
        MaydayState fresh;
        fresh.phase = MaydayPhase::starting;
        fresh.access = access;
        fresh.message = "Creating a private, short-lived support invitation\u2026";
        fresh.generation = generation;
        fresh.running = true;
        fresh.resume_unattended = resume;
        shared_->state = std::move(fresh);
    }
    start_detached([run = weak_from_this(), shared = shared_, out, generation] {
        mayday_reader(run, shared, out, generation);
    });
    child_ = std::move(*child);
    close_input();
    input_ = in;
    return mayday_status_reply(*shared_);
}

json MaydayRun::status() {
    std::lock_guard run_lock(mutex);
    child_is_running();  // clears an agent that has ended
    return mayday_status_reply(*shared_);
}

json MaydayRun::rotate() {
    std::lock_guard run_lock(mutex);
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = shared_->state;
        if (s.stopping || s.rotating)
            return error_reply("an invitation update is already in progress");
        if (s.pending_approval || s.approval_progress || s.active_session)
            return error_reply(
                "finish the current support request before creating another invitation");
        if (!s.join_url.empty()) {
            clear_mayday_session(s);
            s.retired_invite_fingerprint = join_url_fingerprint(s.join_url);
            s.retired_invite_armed = true;
            s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
            s.phase = MaydayPhase::rotating;
            s.message = "Creating a new invitation and retiring the old one\u2026";
        } else if (s.phase == MaydayPhase::waiting || s.phase == MaydayPhase::reconnecting ||
                   s.phase == MaydayPhase::error || s.phase == MaydayPhase::ready) {
            clear_mayday_session(s);
            s.retired_invite_armed = s.retired_invite_fingerprint.has_value();
            s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
            s.last_invite.reset();
            s.phase = MaydayPhase::rotating;
            s.message = "Creating a new invitation\u2026";
        } else {
            return error_reply("there is no completed support session to replace");
        }
        s.rotating = true;
    }
    if (auto w = write_mayday_line("ZR_MAYDAY_ROTATE"); !w) {
        std::lock_guard lock(shared_->mutex);
        set_mayday_error(shared_->state, w.error());
        return error_reply(w.error());
    }
    return mayday_status_reply(*shared_);
}

json MaydayRun::stop() {
    std::lock_guard run_lock(mutex);
    auto r = revoke_mayday(true);
    if (!r) return error_reply(r.error());
    return json{{"ok", true}, {"status", std::move(*r)}};
}

json MaydayRun::decide(const Req& req) {
    constexpr const char* STALE = "that support approval expired or was replaced";
    std::lock_guard run_lock(mutex);
    if (!is_approval_field_valid(req))
        return error_reply("the support approval response was invalid");
    ApprovalStage stage = *asked_stage(req.stage);
    std::string line;
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = shared_->state;
        const auto& pa = s.pending_approval;
        if (!pa) return error_reply("that support approval is no longer pending");
        if (s.stopping || s.generation != req.generation || pa->generation != req.generation ||
            pa->request_id != req.request_id || pa->approval_nonce != req.approval_nonce ||
            pa->stage != stage || pa->expires_at <= unix_millis_now())
            return error_reply(STALE);
        auto& pr = s.approval_progress;
        if (!pr) return error_reply("that support approval is no longer authorized");
        if (pr->request_id != req.request_id || pr->approval_nonce != req.approval_nonce ||
            pr->stage != stage || pr->expires_at != pa->expires_at)
            return error_reply(STALE);
        line = "ZR_MAYDAY_DECISION " + json{{"allow", req.allow},
                                            {"approvalNonce", req.approval_nonce},
                                            {"requestId", req.request_id},
                                            {"stage", to_text(stage)}}
                                           .dump();
        if (line.size() > 1024) return error_reply("the support approval response was too large");
        // Every check runs before anything changes, so a refused answer leaves the question.
        if (stage == ApprovalStage::control &&
            (!pr->view_approved || pr->stage != ApprovalStage::control))
            return error_reply("control cannot be decided before viewing is approved");

        s.pending_approval.reset();
        if (stage == ApprovalStage::view) {
            pr->view_approved = req.allow;
            if (req.allow) {
                bool control = std::ranges::find(pr->scopes, "control") != pr->scopes.end();
                pr->stage = control ? ApprovalStage::control : ApprovalStage::active;
                s.phase = MaydayPhase::approved_view;
                s.message =
                    control ? "Viewing approved \u2014 waiting for your separate control decision."
                            : "Viewing approved \u2014 starting view-only support.";
            } else {
                s.approval_progress.reset();
                s.phase = MaydayPhase::waiting;
                s.message = "Viewing denied.";
            }
        } else {
            pr->control_decision = req.allow ? ControlDecision::allowed : ControlDecision::declined;
            pr->stage = ApprovalStage::active;
            s.phase = MaydayPhase::approved_control;
            s.message = req.allow ? "Control approved \u2014 starting support."
                                  : "Control declined \u2014 starting view-only support.";
        }
    }
    if (auto w = write_mayday_line(line); !w) {
        std::lock_guard lock(shared_->mutex);
        set_mayday_error(shared_->state, w.error());
        return error_reply(w.error());
    }
    return mayday_status_reply(*shared_);
}

json MaydayRun::open_scanner() {
    std::string url = service_origin() + "/connect";
    auto r = open_url ? open_url(url) : std::unexpected(std::string("no way to open it"));
    if (!r) return error_reply("couldn't open the MAYDAY helper page: " + r.error());
    return json{{"ok", true}};
}

json run_mayday_command(MaydayRun& run, const Req& req) {
    using K = Req::Kind;
    switch (req.kind) {
        case K::StartMayday:
            return run.start(req.access);
        case K::MaydayStatus:
            return run.status();
        case K::RespondMayday:
            return run.decide(req);
        case K::RotateMayday:
            return run.rotate();
        case K::StopMayday:
            return run.stop();
        case K::OpenMaydayScanner:
            return run.open_scanner();
        default:
            return error_reply("not a Quick Support command");
    }
}

bool resume_unattended_after_mayday(MaydayRun& run, std::uint64_t generation) {
    // Under the run's lock, so a start cannot slip between the check and the restart.
    std::lock_guard run_lock(run.mutex);
    bool resume = false;
    {
        auto shared = run.shared();
        std::lock_guard lock(shared->mutex);
        if (shared->state.generation != generation) return false;
        resume = std::exchange(shared->state.resume_unattended, false);
    }
    if (resume) run.restart_unattended();
    return true;
}

std::vector<MaydayLineSplitter::Line> MaydayLineSplitter::feed(std::string_view bytes) {
    std::vector<Line> lines;
    for (char c : bytes) {
        if (c == '\n') {
            Line l;
            if (skipping_) {
                l.bad = true;
            } else {
                if (!collected_.empty() && collected_.back() == '\r') collected_.pop_back();
                l.bad = !is_valid_utf8(collected_);
                l.text = std::move(collected_);
            }
            collected_.clear();
            skipping_ = false;
            lines.push_back(std::move(l));
            continue;
        }
        if (skipping_) continue;
        if (collected_.size() >= MAYDAY_MAX_LINE) {
            collected_.clear();
            skipping_ = true;
            continue;
        }
        collected_.push_back(c);
    }
    return lines;
}

std::optional<MaydayLineSplitter::Line> MaydayLineSplitter::finish() {
    if (skipping_) return Line{"", true};
    if (collected_.empty()) return std::nullopt;
    if (collected_.back() == '\r') collected_.pop_back();
    Line l{std::move(collected_), false};
    l.bad = !is_valid_utf8(l.text);
    collected_.clear();
    return l;
}

void mayday_reader(std::weak_ptr<MaydayRun> run, std::shared_ptr<MaydayShared> shared, int fd,
                   std::uint64_t generation) {
    MaydayLineSplitter splitter;
    bool ended_by_line = false;
    // False when this run is no longer the current one.
    auto handle = [&](const MaydayLineSplitter::Line& l) {
        bool revoked;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->state.generation != generation) return false;
            if (l.bad) {
                pause_mayday_invalid_invitation(shared->state);
                return true;
            }
            revoked = mayday_bridge_line(shared->state, l.text);
        }
        if (!revoked) return true;
        ended_by_line = true;
        auto r = run.lock();
        return r && resume_unattended_after_mayday(*r, generation);
    };
    bool current = true;
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const auto& l : splitter.feed(std::string_view(buf, static_cast<std::size_t>(n))))
            if (!(current = handle(l))) break;
        if (!current) break;
    }
    if (current) {
        if (auto rest = splitter.finish()) current = handle(*rest);
    }
    if (current) {
        std::lock_guard lock(shared->mutex);
        auto& s = shared->state;
        if (s.generation == generation) {
            s.running = false;
            clear_mayday_session(s);
            if (!ended_by_line && !s.revocation_confirmed && !s.ended_locally) {
                s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
                s.last_invite.reset();
                s.phase = MaydayPhase::error;
                s.message =
                    "Quick Support ended before safe revocation was confirmed. Unattended access "
                    "remains paused.";
                s.rotating = false;
                s.stopping = false;
            }
        }
    }
    ::close(fd);
}

}  // namespace vemto
