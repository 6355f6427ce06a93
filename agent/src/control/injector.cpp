#include "control/injector.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "control/clipboard_hub.hpp"
#include "session/receipt.hpp"
#include "util/logging.hpp"
#include "util/thread_name.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::input";

using platform::KeyRecord;
using platform::MouseRecord;

// Down and up flags of each button.
constexpr std::array<std::pair<uint32_t, uint32_t>, 3> BUTTON_FLAGS{{
    {platform::MOUSE_LEFTDOWN, platform::MOUSE_LEFTUP},
    {platform::MOUSE_RIGHTDOWN, platform::MOUSE_RIGHTUP},
    {platform::MOUSE_MIDDLEDOWN, platform::MOUSE_MIDDLEUP},
}};

MouseButton button_of(int64_t b) {
    if (b == 0) return MouseButton::left;
    if (b == 2) return MouseButton::right;
    return MouseButton::middle;
}

MouseRecord positioned(std::pair<int32_t, int32_t> at, uint32_t extra) {
    return {at.first, at.second, 0, platform::MOUSE_POSITIONED | extra};
}

// Truncated toward zero and saturated to 32 bits; NaN gives 0.
int32_t wheel_amount(double v) {
    if (std::isnan(v)) return 0;
    double t = std::trunc(v);
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

void drop_key_count(InputOwnership& o, const std::string& code) {
    auto it = o.keys.find(code);
    if (it == o.keys.end()) return;
    if (it->second < 2)
        o.keys.erase(it);
    else
        --it->second;
}

// Codes in release order: the plain keys, then the modifiers, each in bytewise order.
std::vector<std::string> held_key_release_order(const HeldKeys& h) {
    std::vector<std::string> out;
    for (auto& k : h.keys)
        if (!is_modifier_code(k)) out.push_back(k);
    for (auto& k : h.keys)
        if (is_modifier_code(k)) out.push_back(k);
    return out;
}

void inject_key(InjectorState& s, const KeyInputMsg& k) {
    bool down = k.action == "down";
    if (!down && k.action != "up") return;
    auto vk = key_name_to_vk(k.code);
    if (!vk) return;
    auto& o = *s.ownership;
    std::lock_guard lk(o.mu);
    bool held = s.held.keys.count(k.code) > 0;
    auto it = o.keys.find(k.code);
    uint64_t n = it == o.keys.end() ? 0 : it->second;
    bool record;
    if (down) {
        bool shared = !held && n > 0;  // another session holds it down already
        bool sent = !shared && s.sink->send_key(KeyRecord{*vk, false});
        if (sent) ++s.presses;
        record = shared || sent;
    } else {
        if (!held) return;
        record = n >= 2 || s.sink->send_key(KeyRecord{*vk, true});
    }
    if (!record) return;
    if (down && !held) {
        ++o.keys[k.code];
        s.held.keys.insert(k.code);
    } else if (!down && held) {
        drop_key_count(o, k.code);
        s.held.keys.erase(k.code);
    }
}

void inject_mouse(InjectorState& s, const MouseInputMsg& m) {
    if (m.action == "move") {
        if (auto at = pointer_to_screen(s, m.x, m.y)) s.sink->send_mouse(positioned(*at, 0));
        return;
    }
    bool down = m.action == "down";
    if (!down && m.action != "up") return;
    auto b = static_cast<size_t>(button_of(m.button));
    auto& o = *s.ownership;
    if (down) {
        auto at = pointer_to_screen(s, m.x, m.y);
        if (!at) return;
        std::lock_guard lk(o.mu);
        bool h = s.held.buttons[b];
        uint64_t& n = o.buttons[b];
        if (h || n == 0) {
            bool sent = s.sink->send_mouse(positioned(*at, BUTTON_FLAGS[b].first));
            if (sent) ++s.presses;
            if (sent && !h) {
                ++n;
                s.held.buttons[b] = true;
            }
        } else {
            ++n;  // another session holds it: share the press
            s.held.buttons[b] = true;
        }
        return;
    }
    if (!s.held.buttons[b]) return;
    auto at = pointer_to_screen(s, m.x, m.y);
    std::lock_guard lk(o.mu);
    uint64_t& n = o.buttons[b];
    if (n >= 2) {
        --n;
        s.held.buttons[b] = false;
        return;
    }
    MouseRecord r =
        at ? positioned(*at, BUTTON_FLAGS[b].second) : MouseRecord{0, 0, 0, BUTTON_FLAGS[b].second};
    if (s.sink->send_mouse(r)) {
        if (n > 0) --n;
        s.held.buttons[b] = false;
    }
}

void inject_wheel(InjectorState& s, const WheelInputMsg& w) {
    if (!std::isfinite(w.dx) || !std::isfinite(w.dy)) return;
    if (!pointer_to_screen(s, 0.5, 0.5)) return;
    // 1.2 wheel units per pixel of scroll, as the viewer's browser reports pixels.
    double h = s.wheel_h + w.dx * 1.2;
    double v = s.wheel_v - w.dy * 1.2;
    int32_t tv = wheel_amount(v);
    int32_t th = wheel_amount(h);
    s.wheel_h = h - std::trunc(h);
    s.wheel_v = v - std::trunc(v);
    if (tv != 0 && s.sink->send_mouse({0, 0, tv, platform::MOUSE_WHEEL})) ++s.presses;
    if (th != 0 && s.sink->send_mouse({0, 0, th, platform::MOUSE_HWHEEL})) ++s.presses;
}

void release_button(InjectorState& s, size_t b) {
    if (!s.held.buttons[b]) return;
    auto& o = *s.ownership;
    std::lock_guard lk(o.mu);
    uint64_t& n = o.buttons[b];
    if (n >= 2 || s.sink->send_mouse({0, 0, 0, BUTTON_FLAGS[b].second})) {
        if (n > 0) --n;
        s.held.buttons[b] = false;
    }
}

}  // namespace

std::mutex& injection_lock() {
    static std::mutex m;
    return m;
}

InputOwnership& input_ownership() {
    static InputOwnership o;
    return o;
}

std::optional<uint16_t> key_name_to_vk(std::string_view code) {
    auto one_ascii = [&](std::string_view prefix) -> std::optional<uint16_t> {
        if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
        auto c = static_cast<unsigned char>(code.back());
        if (c > 0x7F) return std::nullopt;
        return c;
    };
    if (auto v = one_ascii("Key")) return v;
    if (auto v = one_ascii("Digit")) return v;
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = 0;
        for (char c : code.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (code[1] == '0' || n < 1 || n > 12) return std::nullopt;
        return static_cast<uint16_t>(0x70 + n - 1);
    }
    static const std::map<std::string_view, uint16_t> TABLE{
        {"Backspace", 0x08},   {"Tab", 0x09},          {"Enter", 0x0D},     {"CapsLock", 0x14},
        {"Escape", 0x1B},      {"Space", 0x20},        {"PageUp", 0x21},    {"PageDown", 0x22},
        {"End", 0x23},         {"Home", 0x24},         {"ArrowLeft", 0x25}, {"ArrowUp", 0x26},
        {"ArrowRight", 0x27},  {"ArrowDown", 0x28},    {"Insert", 0x2D},    {"Delete", 0x2E},
        {"MetaLeft", 0x5B},    {"MetaRight", 0x5C},    {"ShiftLeft", 0xA0}, {"ShiftRight", 0xA1},
        {"ControlLeft", 0xA2}, {"ControlRight", 0xA3}, {"AltLeft", 0xA4},   {"AltRight", 0xA5},
        {"Semicolon", 0xBA},   {"Equal", 0xBB},        {"Comma", 0xBC},     {"Minus", 0xBD},
        {"Period", 0xBE},      {"Slash", 0xBF},        {"Backquote", 0xC0}, {"BracketLeft", 0xDB},
        {"Backslash", 0xDC},   {"BracketRight", 0xDD}, {"Quote", 0xDE},
    };
    auto it = TABLE.find(code);
    if (it == TABLE.end()) return std::nullopt;
    return it->second;
}

bool is_modifier_code(std::string_view code) {
    return code == "AltLeft" || code == "AltRight" || code == "MetaLeft" || code == "MetaRight" ||
           code == "ShiftLeft" || code == "ShiftRight" || code == "ControlLeft" ||
           code == "ControlRight";
}

std::optional<std::pair<int32_t, int32_t>> to_absolute_coords(double x, double y,
                                                              const DisplayRect& m,
                                                              const platform::DesktopRect& d) {
    for (double v : {x, y, m.x, m.y, m.width, m.height, d.x, d.y, d.width, d.height})
        if (!std::isfinite(v)) return std::nullopt;
    if (m.width <= 0 || m.height <= 0 || d.width <= 0 || d.height <= 0) return std::nullopt;
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    double px = m.x + std::max(m.width - 1, 0.0) * x;
    double py = m.y + std::max(m.height - 1, 0.0) * y;
    double ax = std::round((px - d.x) * 65535.0 / std::max(d.width - 1, 1.0));
    double ay = std::round((py - d.y) * 65535.0 / std::max(d.height - 1, 1.0));
    return std::pair{static_cast<int32_t>(std::clamp(ax, 0.0, 65535.0)),
                     static_cast<int32_t>(std::clamp(ay, 0.0, 65535.0))};
}

std::optional<std::pair<int32_t, int32_t>> pointer_to_screen(InjectorState& s, double x, double y) {
    auto rect = s.monitor_rect(s.monitor);
    if (!rect || rect->width <= 0 || rect->height <= 0) return std::nullopt;
    auto desk = s.sink->virtual_desktop();
    if (!desk || desk->width <= 0 || desk->height <= 0) return std::nullopt;
    return to_absolute_coords(x, y, *rect, *desk);
}

void inject_event(InjectorState& s, const InputMsg& msg) {
    if (auto* m = std::get_if<MouseInputMsg>(&msg))
        inject_mouse(s, *m);
    else if (auto* w = std::get_if<WheelInputMsg>(&msg))
        inject_wheel(s, *w);
    else
        inject_key(s, std::get<KeyInputMsg>(msg));
}

KeyInputMsg paste_key_event(const AtomicPaste& p, std::string action) {
    return KeyInputMsg{std::move(action), "KeyV", "", p.meta, p.ctrl, p.alt, p.shift};
}

bool inject_paste(InjectorState& s, const AtomicPaste& paste) {
    auto written = s.set_clipboard
                       ? s.set_clipboard(paste.text)
                       : Result<void>(std::unexpected(Error("the clipboard is not available")));
    if (!written) {
        ZR_WARN(LOG, "atomic paste suppressed: {}", written.error().text());
        return false;
    }
    inject_key(s, paste_key_event(paste, "down"));
    inject_key(s, paste_key_event(paste, "up"));
    return true;
}

void inject_item(InjectorState& s, const InputItem& item) {
    uint64_t presses = s.presses;
    bool pasted = false;
    if (auto* m = std::get_if<InputMsg>(&item))
        inject_event(s, *m);
    else
        pasted = inject_paste(s, std::get<AtomicPaste>(item));
    if (!s.note_act) return;
    if (pasted) s.note_act(RECEIPT_CLIPBOARD_LINE);
    if (s.presses != presses) s.note_act(RECEIPT_INPUT_LINE);
}

void release_session_input(InjectorState& s) {
    for (size_t b = 0; b < 3; ++b) release_button(s, b);
    for (auto& code : held_key_release_order(s.held)) {
        if (!key_name_to_vk(code)) continue;
        inject_key(s, KeyInputMsg{"up", code, "", false, false, false, false});
    }
}

size_t release_held_input(InjectorState& s) {
    std::lock_guard il(injection_lock());
    release_session_input(s);
    size_t abandoned = 0;
    {
        auto& o = *s.ownership;
        std::lock_guard lk(o.mu);
        for (size_t b = 0; b < 3; ++b) {
            if (!s.held.buttons[b]) continue;
            if (o.buttons[b] > 0) --o.buttons[b];
            s.held.buttons[b] = false;
            ++abandoned;
        }
        for (auto& code : held_key_release_order(s.held)) {
            drop_key_count(o, code);
            ++abandoned;
        }
    }
    if (abandoned > 0)
        ZR_ERROR(LOG,
                 "input teardown: {} native release(s) failed twice; aggregate ownership abandoned "
                 "so a future "
                 "session can recover",
                 abandoned);
    s.held.keys.clear();
    return abandoned;
}

bool InputQueue::Sender::send(InputItem item) const {
    std::lock_guard lk(st_->mu);
    if (st_->receiver_gone) return false;
    st_->items.push_back(std::move(item));
    st_->cv.notify_one();
    return true;
}

InputQueue::Receiver::~Receiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->receiver_gone = true;
    st_->items.clear();
}

std::optional<InputItem> InputQueue::Receiver::recv() {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return !st_->items.empty() || st_->senders_gone; });
    if (st_->items.empty()) return std::nullopt;
    InputItem item = std::move(st_->items.front());
    st_->items.pop_front();
    return item;
}

std::pair<InputQueue::Sender, InputQueue::Receiver> InputQueue::create() {
    auto st = std::make_shared<State>();
    std::weak_ptr<State> weak = st;
    std::shared_ptr<void> hold(nullptr, [weak](void*) {
        if (auto s = weak.lock()) {
            std::lock_guard lk(s->mu);
            s->senders_gone = true;
            s->cv.notify_all();
        }
    });
    return {Sender(st, std::move(hold)), Receiver(st)};
}

namespace {

void injector_thread(InputQueue::Receiver rx, uint64_t monitor,
                     std::function<void(std::string_view)> note_act) {
    InjectorState s;
    s.monitor = monitor;
    s.note_act = std::move(note_act);
    s.sink = platform::input_sink();
    // Called with `injection_lock` held, as every injection is.
    s.set_clipboard = [](const std::string& t) {
        return clipboard_set_verified(init_clipboard_hub(), *platform::clipboard(), t);
    };
    if (!s.monitor_rect(monitor)) {
        ZR_ERROR(LOG, "injector init failed: {}", "selected Windows monitor is unavailable");
        return;
    }
    if (!s.sink || !s.sink->virtual_desktop()) {
        ZR_ERROR(LOG, "injector init failed: {}", "Windows virtual desktop is unavailable");
        return;
    }
    {
        struct Teardown {
            InjectorState& s;
            ~Teardown() { release_held_input(s); }
        } teardown{s};
        while (auto item = rx.recv()) {
            std::lock_guard il(injection_lock());
            inject_item(s, *item);
        }
        std::lock_guard il(injection_lock());
        release_session_input(s);
    }
    ZR_DEBUG(LOG, "injector: session ended, released held input");
}

}  // namespace

void spawn_injector(InputQueue::Receiver receiver, uint64_t monitor,
                    std::function<void(std::string_view)> note_act) {
    std::thread([rx = std::move(receiver), monitor, note = std::move(note_act)]() mutable {
        name_this_thread("zr-input");
        injector_thread(std::move(rx), monitor, std::move(note));
    }).detach();
}

}  // namespace zr
