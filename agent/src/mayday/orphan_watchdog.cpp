#include "mayday/orphan_watchdog.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mayday/teardown.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"
#include "util/thread_name.hpp"

namespace zr::mayday {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent";
constexpr const char* PARENT_VAR = "ZR_PARENT_PID";
// Time the async side gets for a graceful shutdown after the hand-off.
constexpr std::chrono::seconds GRACE{5};
// Liveness check period where the kernel offers no process descriptors (before Linux 5.3).
constexpr std::chrono::milliseconds POLL_FALLBACK{250};

// The variable in the debug form of an optional text: None, or Some("...").
std::string debug_form(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

struct WatchTarget {
    uint32_t pid = 0;
    int pidfd = -1;  // -1 with `polling` false: already gone
    bool polling = false;
};

bool process_exists(uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Blocks until the app's process ends; false when the wait itself failed.
bool wait_for_parent_exit(const WatchTarget& t, int& err) {
    if (t.polling) {
        while (process_exists(t.pid)) std::this_thread::sleep_for(POLL_FALLBACK);
        return true;
    }
    pollfd p{t.pidfd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        err = r < 0 ? errno : EIO;
        return false;
    }
}

void orphan_watchdog(WatchTarget target, HandoffReceiver sender) {
    name_this_thread("zr-watchdog");
    if (target.pidfd >= 0 || target.polling) {
        int err = 0;
        if (!wait_for_parent_exit(target, err))
            ZR_ERROR(LOG, "orphan watchdog: the wait on the parent handle failed ({})",
                     os_error_text(err));
    }
    ZR_WARN(LOG,
            "orphan watchdog: the app that spawned us is gone — going offline so the next launch "
            "doesn't fight us for the device id");
    sender->try_send(boost::system::error_code{});
    std::this_thread::sleep_for(GRACE);
    ZR_ERROR(LOG, "orphan watchdog: graceful shutdown did not finish in {}s — exiting hard",
             GRACE.count());
    if (target.pidfd >= 0) ::close(target.pidfd);
    exit_now(0);
}

std::optional<HandoffReceiver> off(std::string_view mode, const std::optional<std::string>& raw) {
    ZR_INFO(LOG, "orphan watchdog: off (mode '{}', {}={})", mode, PARENT_VAR, debug_form(raw));
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_parent_pid(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

asio::awaitable<void> revoke_on_app_exit(HandoffReceiver handoff, SharedFlag local_stop,
                                         QueueSender<MaydayControl> control) {
    co_await handoff->async_receive(asio::as_tuple(asio::use_awaitable));
    local_mayday_stop(local_stop);
    control.send(MaydayControl::revoke);
}

}  // namespace zr::mayday

namespace zr {

std::optional<HandoffReceiver> start_orphan_watchdog(std::string_view mode) {
    using namespace mayday;
    auto raw = env_var(PARENT_VAR);
    if ((mode != "run" && mode != "mayday") || !raw) return off(mode, raw);
    auto pid = parse_parent_pid(*raw);
    if (!pid || *pid == 0 || *pid == static_cast<uint32_t>(::getpid())) return off(mode, raw);

    WatchTarget target{*pid};
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        target.pidfd = static_cast<int>(fd);
    } else if (err == ENOSYS) {
        target.polling = process_exists(*pid);
        if (!target.polling) err = ESRCH;
    }
    if (target.pidfd >= 0 || target.polling) {
        ZR_INFO(LOG, "orphan watchdog: watching the app, pid {}", *pid);
    } else if (err == EPERM || err == EACCES) {
        ZR_ERROR(LOG,
                 "orphan watchdog: not allowed to watch pid {} ({}) — staying online unwatched "
                 "rather than going offline over a rights problem",
                 *pid, os_error_text(err));
        return off(mode, raw);
    } else {
        ZR_WARN(LOG,
                "orphan watchdog: pid {} could not be opened ({}) — treating the app as already "
                "gone",
                *pid, os_error_text(err));
        ZR_WARN(LOG,
                "orphan watchdog: {}={} names a process that is already gone — the app died while "
                "we were starting",
                PARENT_VAR, debug_form(raw));
    }
    auto signal = std::make_shared<HandoffSignal>(Runtime::current()->io().get_executor(), 1);
    std::thread(orphan_watchdog, target, signal).detach();
    return signal;
}

}  // namespace zr
