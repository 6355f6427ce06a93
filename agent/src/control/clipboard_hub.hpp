#pragma once
// The clipboard both ways between this computer and the viewers holding the clipboard grant:
// one watcher publishes the computer's new texts and images, verified writes put the viewers'
// texts on it and remember them so the watcher does not send them straight back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "session/clipboard_forwarding.hpp"
#include "util/broadcast.hpp"
#include "util/error.hpp"

namespace zr {

class ClipboardHub {
  public:
    ClipboardHub();

    std::shared_ptr<Broadcast<std::string>> text_changes;    // capacity 8
    std::shared_ptr<Broadcast<ClipboardPng>> image_changes;  // capacity 2

    // The echo guard: the last text the watcher published or a verified write put there.
    std::string last_clipboard_text() const;
    void set_last_clipboard_text(const std::string& t);
    // Replaces the guard unless it already holds `t`; true when it changed.
    bool replace_last_clipboard_text(const std::string& t);
    // Stores the fingerprint unless it is the stored one; true when it changed.
    bool replace_last_image_fingerprint(uint64_t f);

  private:
    mutable std::mutex text_mu_;
    std::string last_text_;
    std::mutex image_mu_;
    uint64_t last_image_fingerprint_ = 0;
};

// The process's hub; the first call starts its watcher.
ClipboardHub& init_clipboard_hub();

// One look at the clipboard: each kind only while someone subscribes to it.
void clipboard_watch_round(ClipboardHub& hub, platform::Clipboard& cb);

using Pause = std::function<void(std::chrono::milliseconds)>;
// Writes and reads back up to three times, 8 ms apart. The caller holds `injection_lock`.
Result<void> clipboard_set_verified(ClipboardHub& hub, platform::Clipboard& cb,
                                    const std::string& text, const Pause& pause = {});

// A detached thread that writes `text` under `injection_lock`; a failure is logged, a success
// calls `written` (when given) on that thread.
void spawn_clipboard_writer(std::string text, std::function<void()> written = {});

// SipHash-1-3 (keys 0) over the width, height, length and every byte of the image.
uint64_t image_fingerprint(uint64_t width, uint64_t height, std::span<const uint8_t> rgba);
// RGBA, 8 bits a channel.
Result<std::vector<uint8_t>> encode_png(uint64_t width, uint64_t height,
                                        std::span<const uint8_t> rgba);

// For other subsystems: the clipboard's text, and a verified, echo-guarded write of it.
Result<std::string> read_clipboard_text();
Result<void> write_clipboard_text(const std::string& text);

}  // namespace zr
