#pragma once
// The injector of one session: takes the session's input items in order and injects them,
// remembering what the session holds so that it is released when the session ends. A
// process-wide ownership table lets sessions share a held key or button.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "control/input_message.hpp"
#include "platform/input_injection.hpp"
#include "util/error.hpp"
#include "video/display_registry.hpp"

namespace zr {

// Serialises injected input and clipboard writes of all sessions.
std::mutex& injection_lock();

enum class MouseButton : size_t { left = 0, right = 1, middle = 2 };

// How many sessions hold each key code and button.
struct InputOwnership {
    std::mutex mu;
    std::map<std::string, uint64_t> keys;  // entries only while held
    std::array<uint64_t, 3> buttons{};
};
InputOwnership& input_ownership();

struct HeldKeys {
    std::set<std::string> keys;  // bytewise order of the names
    std::array<bool, 3> buttons{};
};

struct InjectorState {
    uint64_t monitor = 0;
    double wheel_h = 0;
    double wheel_v = 0;
    HeldKeys held;
    std::shared_ptr<platform::InputSink> sink;
    InputOwnership* ownership = &input_ownership();
    // The monitor's rectangle; the display registry's by default.
    std::function<std::optional<DisplayRect>(uint64_t)> monitor_rect = [](uint64_t i) {
        return display_rect(static_cast<size_t>(i));
    };
    // The verified clipboard write of an atomic paste.
    std::function<Result<void>(const std::string&)> set_clipboard;
    // Presses the system took (keys and buttons down, wheel turns).
    uint64_t presses = 0;
    // The session's receipt: told each act once it took effect; empty: nobody is told.
    std::function<void(std::string_view line)> note_act;
};

std::optional<uint16_t> key_name_to_vk(std::string_view code);
bool is_modifier_code(std::string_view code);

// Normalised position to absolute virtual-desktop units (0..65535 each way).
std::optional<std::pair<int32_t, int32_t>> to_absolute_coords(double x, double y,
                                                              const DisplayRect& monitor,
                                                              const platform::DesktopRect& desktop);
std::optional<std::pair<int32_t, int32_t>> pointer_to_screen(InjectorState& s, double x, double y);

void inject_event(InjectorState& s, const InputMsg& msg);
// Clipboard first (verified), then V pressed and released; nothing when the clipboard fails.
// True when the text was put on the clipboard.
bool inject_paste(InjectorState& s, const AtomicPaste& paste);
// One item of the queue, with the receipt lines of what took effect: the clipboard line for a
// paste, the input line when a press reached the system (a pointer move alone is no act).
void inject_item(InjectorState& s, const InputItem& item);
KeyInputMsg paste_key_event(const AtomicPaste& paste, std::string action);

// First attempt at the session's end: buttons, then keys (modifiers last).
void release_session_input(InjectorState& s);
// Second attempt, then abandons what still could not be released; returns how many.
size_t release_held_input(InjectorState& s);

// The session's input queue: any number of senders, one receiver on the injector thread.
class InputQueue {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<InputItem> items;
        bool senders_gone = false;
        bool receiver_gone = false;
    };

  public:
    // Copies share one hold on the queue; the queue closes when the last copy goes.
    class Sender {
      public:
        Sender(std::shared_ptr<State> st, std::shared_ptr<void> hold)
            : st_(std::move(st)), hold_(std::move(hold)) {}
        // False when the injector has gone: the item is dropped.
        bool send(InputItem item) const;

      private:
        std::shared_ptr<State> st_;
        std::shared_ptr<void> hold_;
    };
    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        Receiver(Receiver&&) = default;
        ~Receiver();
        // Blocks for the next item; nullopt once every sender is gone and the queue is empty.
        std::optional<InputItem> recv();

      private:
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> create();
};

// Starts the session's injector thread; it ends when the queue closes. `note_act` as in
// InjectorState.
void spawn_injector(InputQueue::Receiver receiver, uint64_t monitor,
                    std::function<void(std::string_view)> note_act = {});

}  // namespace zr
