// XTest stands in for the system input call: records in absolute virtual-desktop units are
// turned back into root-window pixels, buttons into X buttons 1-3, wheel amounts into clicks
// of buttons 4-7, virtual keys into keysyms of the current keyboard map.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <mutex>

#include "platform/input_injection.hpp"
#include "platform/linux/x11_connection.hpp"

namespace zr::platform {
namespace {

// The keysym of a virtual-key code, or NoSymbol.
KeySym keysym_of(uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x08:
            return XK_BackSpace;
        case 0x09:
            return XK_Tab;
        case 0x0D:
            return XK_Return;
        case 0x14:
            return XK_Caps_Lock;
        case 0x1B:
            return XK_Escape;
        case 0x20:
            return XK_space;
        case 0x21:
            return XK_Prior;
        case 0x22:
            return XK_Next;
        case 0x23:
            return XK_End;
        case 0x24:
            return XK_Home;
        case 0x25:
            return XK_Left;
        case 0x26:
            return XK_Up;
        case 0x27:
            return XK_Right;
        case 0x28:
            return XK_Down;
        case 0x2D:
            return XK_Insert;
        case 0x2E:
            return XK_Delete;
        case 0x5B:
            return XK_Super_L;
        case 0x5C:
            return XK_Super_R;
        case 0xA0:
            return XK_Shift_L;
        case 0xA1:
            return XK_Shift_R;
        case 0xA2:
            return XK_Control_L;
        case 0xA3:
            return XK_Control_R;
        case 0xA4:
            return XK_Alt_L;
        case 0xA5:
            return XK_Alt_R;
        case 0xBA:
            return XK_semicolon;
        case 0xBB:
            return XK_equal;
        case 0xBC:
            return XK_comma;
        case 0xBD:
            return XK_minus;
        case 0xBE:
            return XK_period;
        case 0xBF:
            return XK_slash;
        case 0xC0:
            return XK_grave;
        case 0xDB:
            return XK_bracketleft;
        case 0xDC:
            return XK_backslash;
        case 0xDD:
            return XK_bracketright;
        case 0xDE:
            return XK_apostrophe;
    }
    return NoSymbol;
}

class X11Input final : public InputSink {
  public:
    ~X11Input() override {
        if (d_) XCloseDisplay(d_);
    }

    std::optional<DesktopRect> virtual_desktop() override {
        std::lock_guard lk(mu_);
        auto r = desktop_locked();
        if (!r || r->width <= 0 || r->height <= 0) return std::nullopt;
        return r;
    }

    bool send_mouse(const MouseRecord& r) override {
        std::lock_guard lk(mu_);
        if (!open_locked()) return false;
        bool ok = true;
        if (r.flags & MOUSE_MOVE) {
            auto desk = desktop_locked();
            if (!desk) return false;
            auto px = [](int32_t a, double origin, double extent) {
                return static_cast<int>(origin +
                                        std::lround(a * std::max(extent - 1, 1.0) / 65535.0));
            };
            ok = XTestFakeMotionEvent(d_, -1, px(r.dx, desk->x, desk->width),
                                      px(r.dy, desk->y, desk->height), CurrentTime) != 0;
        }
        auto button = [&](unsigned b, bool press) {
            ok = XTestFakeButtonEvent(d_, b, press ? True : False, CurrentTime) != 0 && ok;
        };
        if (r.flags & MOUSE_LEFTDOWN) button(1, true);
        if (r.flags & MOUSE_LEFTUP) button(1, false);
        if (r.flags & MOUSE_RIGHTDOWN) button(3, true);
        if (r.flags & MOUSE_RIGHTUP) button(3, false);
        if (r.flags & MOUSE_MIDDLEDOWN) button(2, true);
        if (r.flags & MOUSE_MIDDLEUP) button(2, false);
        // One click per notch; what is left of a notch waits for the next amount.
        auto wheel = [&](int64_t& rest, int32_t amount, unsigned positive, unsigned negative) {
            rest += amount;
            while (rest >= WHEEL_DELTA || rest <= -WHEEL_DELTA) {
                unsigned b = rest > 0 ? positive : negative;
                button(b, true);
                button(b, false);
                rest += rest > 0 ? -WHEEL_DELTA : WHEEL_DELTA;
            }
        };
        if (r.flags & MOUSE_WHEEL) wheel(vertical_rest_, r.mouse_data, 4, 5);
        if (r.flags & MOUSE_HWHEEL) wheel(horizontal_rest_, r.mouse_data, 7, 6);
        XFlush(d_);
        return ok;
    }

    bool send_key(const KeyRecord& r) override {
        std::lock_guard lk(mu_);
        if (!open_locked()) return false;
        KeySym sym = keysym_of(r.vk);
        if (sym == NoSymbol) return false;
        KeyCode code = XKeysymToKeycode(d_, sym);
        if (code == 0) return false;
        bool ok = XTestFakeKeyEvent(d_, code, r.up ? False : True, CurrentTime) != 0;
        XFlush(d_);
        return ok;
    }

  private:
    bool open_locked() {
        if (d_) return true;
        if (tried_) return false;
        tried_ = true;
        d_ = open_x_display();
        if (!d_) return false;
        int ev, err, major, minor;
        if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) {
            XCloseDisplay(d_);
            d_ = nullptr;
        }
        return d_ != nullptr;
    }

    std::optional<DesktopRect> desktop_locked() {
        if (!open_locked()) return std::nullopt;
        Window root;
        int x, y;
        unsigned w, h, border, depth;
        if (!XGetGeometry(d_, DefaultRootWindow(d_), &root, &x, &y, &w, &h, &border, &depth))
            return std::nullopt;
        return DesktopRect{0, 0, static_cast<double>(w), static_cast<double>(h)};
    }

    std::mutex mu_;
    Display* d_ = nullptr;
    bool tried_ = false;
    int64_t vertical_rest_ = 0;
    int64_t horizontal_rest_ = 0;
};

std::mutex g_mu;
std::shared_ptr<InputSink>& installed() {
    static std::shared_ptr<InputSink> s;
    return s;
}

}  // namespace

std::shared_ptr<InputSink> input_sink() {
    std::lock_guard lk(g_mu);
    auto& s = installed();
    if (!s) s = std::make_shared<X11Input>();
    return s;
}

std::shared_ptr<InputSink> set_input_sink(std::shared_ptr<InputSink> s) {
    std::lock_guard lk(g_mu);
    auto old = std::move(installed());
    installed() = std::move(s);
    return old;
}

}  // namespace zr::platform
