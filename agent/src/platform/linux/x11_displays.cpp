// Displays from XRandR monitors (several per screen with `xrandr --setmonitor`), and the
// foreground window from _NET_ACTIVE_WINDOW.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/displays.hpp"
#include "platform/linux/x11_connection.hpp"
#include "util/logging.hpp"

namespace zr::platform {
namespace {

constexpr const char* LOG = "zr_agent::displays";
// An X server answers a display query in milliseconds; a stopped or hung one never does, and
// Xlib waits for it without end. Each query runs on a thread of its own and is given up after
// this long; while one hangs, the next fail at once rather than leave a thread each.
constexpr auto PROBE_LIMIT = std::chrono::seconds(2);

std::mutex g_probe_mu;
unsigned g_hung = 0;  // queries given up and still running

// `job` on its own thread; `fallback` when it does not answer within PROBE_LIMIT, or at once
// while an earlier query hangs.
template <typename T>
T time_limited(std::function<T()> job, T fallback) {
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> result;
        bool given_up = false;
    };
    {
        std::lock_guard lk(g_probe_mu);
        if (g_hung > 0) return fallback;
    }
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, job = std::move(job)] {
            T r = job();
            std::lock_guard lk(call->mu);
            if (call->given_up) {
                std::lock_guard plk(g_probe_mu);
                if (--g_hung == 0) ZR_INFO(LOG, "displays: the X server answers again");
                return;
            }
            call->result = std::move(r);
            call->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return fallback;
    }
    std::unique_lock lk(call->mu);
    if (call->cv.wait_for(lk, PROBE_LIMIT, [&] { return call->result.has_value(); }))
        return std::move(*call->result);
    call->given_up = true;
    std::lock_guard plk(g_probe_mu);
    if (g_hung++ == 0)
        ZR_WARN(LOG, "displays: the X server did not answer within {} s \u2014 going on without it",
                std::chrono::duration_cast<std::chrono::seconds>(PROBE_LIMIT).count());
    return fallback;
}

// One connection per call: calls come from several threads and are seconds apart.
struct Conn {
    explicit Conn(const std::string& name) : dpy(open_x_display(name.c_str())) {}
    ~Conn() {
        if (dpy) XCloseDisplay(dpy);
    }
    Display* dpy;
};

struct Monitor {
    uint64_t handle;
    std::string name;
    MonitorRect rect;
    std::vector<std::string> outputs;
};

std::string atom_name(Display* dpy, Atom a) {
    char* n = XGetAtomName(dpy, a);
    if (!n) return {};
    std::string s(n);
    XFree(n);
    return s;
}

std::vector<Monitor> monitors(Display* dpy) {
    std::vector<Monitor> out;
    int ev = 0, err = 0;
    if (!XRRQueryExtension(dpy, &ev, &err)) return out;
    Window root = DefaultRootWindow(dpy);
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
    if (!info) return out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    for (int i = 0; i < n; ++i) {
        Monitor m;
        m.handle = static_cast<uint64_t>(info[i].name);
        m.name = atom_name(dpy, info[i].name);
        m.rect = {info[i].x, info[i].y, info[i].width, info[i].height};
        for (int o = 0; res && o < info[i].noutput; ++o) {
            XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, info[i].outputs[o]);
            if (oi) {
                m.outputs.emplace_back(oi->name, oi->nameLen);
                XRRFreeOutputInfo(oi);
            }
        }
        out.push_back(std::move(m));
    }
    if (res) XRRFreeScreenResources(res);
    XRRFreeMonitors(info);
    return out;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lo(x) == lo(y);
           });
}

std::optional<long> window_property_long(Display* dpy, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == None) return std::nullopt;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<long> v;
    if (count == 1 && format == 32) v = *reinterpret_cast<long*>(data);
    XFree(data);
    return v;
}

bool hidden(Display* dpy, Window w) {
    Atom state = XInternAtom(dpy, "_NET_WM_STATE", True);
    Atom hidden_atom = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", True);
    if (state != None && hidden_atom != None) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, state, 0, 64, False, XA_ATOM, &actual, &format, &count,
                               &after, &data) == Success &&
            data) {
            auto* atoms = reinterpret_cast<Atom*>(data);
            bool h = std::find(atoms, atoms + count, hidden_atom) != atoms + count;
            XFree(data);
            if (h) return true;
        }
    }
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state != IsViewable;
}

class X11Displays final : public DisplayPlatform {
  public:
    explicit X11Displays(std::string name) : name_(std::move(name)) {}

    // Each query answers as if there were no display when the X server does not answer.
    bool capture_supported() override {
        return time_limited<bool>(
            [name = name_] {
                Conn c(name);
                int ev = 0, err = 0;
                return c.dpy && XRRQueryExtension(c.dpy, &ev, &err);
            },
            false);
    }

    std::vector<MonitorTarget> targets() override {
        return time_limited<std::vector<MonitorTarget>>(
            [name = name_] {
                std::vector<MonitorTarget> out;
                Conn c(name);
                if (!c.dpy) return out;
                for (auto& m : monitors(c.dpy)) out.push_back({m.handle, m.name, m.rect});
                return out;
            },
            {});
    }

    std::vector<uint64_t> monitor_handles() override {
        return time_limited<std::vector<uint64_t>>(
            [name = name_] {
                std::vector<uint64_t> out;
                Conn c(name);
                if (!c.dpy) return out;
                for (auto& m : monitors(c.dpy)) out.push_back(m.handle);
                return out;
            },
            {});
    }

    std::optional<std::string> device_path(std::string_view name) override {
        if (name.empty()) return std::nullopt;
        return time_limited<std::optional<std::string>>(
            [display = name_, name = std::string(name)]() -> std::optional<std::string> {
                Conn c(display);
                if (!c.dpy) return std::nullopt;
                for (auto& m : monitors(c.dpy)) {
                    if (!iequal(m.name, name)) continue;
                    // A monitor backed by outputs is identified by them; a virtual one by its
                    // name.
                    std::string path =
                        m.outputs.empty() ? "randr-monitor:" + m.name : "randr-output:";
                    for (size_t i = 0; i < m.outputs.size(); ++i)
                        path += (i ? "," : "") + m.outputs[i];
                    return path;
                }
                return std::nullopt;
            },
            std::nullopt);
    }

    std::optional<MonitorRect> monitor_rect(uint64_t handle) override {
        return time_limited<std::optional<MonitorRect>>(
            [name = name_, handle]() -> std::optional<MonitorRect> {
                Conn c(name);
                if (!c.dpy) return std::nullopt;
                for (auto& m : monitors(c.dpy))
                    if (m.handle == handle) return m.rect;
                return std::nullopt;
            },
            std::nullopt);
    }

    std::optional<uint64_t> foreground_monitor() override {
        return time_limited<std::optional<uint64_t>>(
            [name = name_] { return foreground_monitor_on(name); }, std::nullopt);
    }

  private:
    static std::optional<uint64_t> foreground_monitor_on(const std::string& name) {
        Conn c(name);
        if (!c.dpy) return std::nullopt;
        Window root = DefaultRootWindow(c.dpy);
        auto active = window_property_long(c.dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!active || *active == 0) return std::nullopt;
        auto w = static_cast<Window>(*active);
        if (hidden(c.dpy, w)) return std::nullopt;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(c.dpy, w, &attrs)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(c.dpy, w, root, 0, 0, &x, &y, &child);
        // The monitor with the largest overlap, as the system picks it; none without overlap.
        std::optional<uint64_t> best;
        long best_area = 0;
        for (auto& m : monitors(c.dpy)) {
            long ix = std::max(
                0, std::min(x + attrs.width, m.rect.x + m.rect.width) - std::max(x, m.rect.x));
            long iy = std::max(
                0, std::min(y + attrs.height, m.rect.y + m.rect.height) - std::max(y, m.rect.y));
            if (ix * iy > best_area) {
                best_area = ix * iy;
                best = m.handle;
            }
        }
        return best;
    }

    std::string name_;
};

std::mutex g_mu;
std::shared_ptr<DisplayPlatform> g_platform;

}  // namespace

std::shared_ptr<DisplayPlatform> make_x11_display_platform(std::string display_name) {
    return std::make_shared<X11Displays>(std::move(display_name));
}

std::shared_ptr<DisplayPlatform> display_platform() {
    std::lock_guard lk(g_mu);
    if (!g_platform) g_platform = make_x11_display_platform();
    return g_platform;
}

void set_display_platform(std::shared_ptr<DisplayPlatform> platform) {
    std::lock_guard lk(g_mu);
    g_platform = std::move(platform);
}

}  // namespace zr::platform
