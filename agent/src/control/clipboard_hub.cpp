#include "control/clipboard_hub.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <png.h>

#include <thread>

#include "control/injector.hpp"
#include "util/logging.hpp"
#include "util/thread_name.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::clipboard";
constexpr auto WATCH_PERIOD = std::chrono::seconds(1);
constexpr auto VERIFY_PAUSE = std::chrono::milliseconds(8);
constexpr int VERIFY_ATTEMPTS = 3;

void le64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void watch_loop(ClipboardHub* hub) {
    for (;;) {
        std::this_thread::sleep_for(WATCH_PERIOD);
        clipboard_watch_round(*hub, *platform::clipboard());
    }
}

}  // namespace

ClipboardHub::ClipboardHub()
    : text_changes(Broadcast<std::string>::create(8)),
      image_changes(Broadcast<ClipboardPng>::create(2)) {}

std::string ClipboardHub::last_clipboard_text() const {
    std::lock_guard lk(text_mu_);
    return last_text_;
}

void ClipboardHub::set_last_clipboard_text(const std::string& t) {
    std::lock_guard lk(text_mu_);
    last_text_ = t;
}

bool ClipboardHub::replace_last_clipboard_text(const std::string& t) {
    std::lock_guard lk(text_mu_);
    if (last_text_ == t) return false;
    last_text_ = t;
    return true;
}

bool ClipboardHub::replace_last_image_fingerprint(uint64_t f) {
    std::lock_guard lk(image_mu_);
    if (last_image_fingerprint_ == f) return false;
    last_image_fingerprint_ = f;
    return true;
}

ClipboardHub& init_clipboard_hub() {
    // Never destroyed: the watcher reads it until the process ends.
    static ClipboardHub* hub = [] {
        auto* h = new ClipboardHub();
        try {
            std::thread([h] {
                name_this_thread("zr-clipwatch");
                watch_loop(h);
            }).detach();
        } catch (const std::system_error& e) {
            ZR_ERROR(
                LOG,
                "clipboard watcher could not be started, the computer's clipboard is not sent: {}",
                e.what());
        }
        return h;
    }();
    return *hub;
}

void clipboard_watch_round(ClipboardHub& hub, platform::Clipboard& cb) {
    bool texts = hub.text_changes->receiver_count() > 0;
    bool images = hub.image_changes->receiver_count() > 0;
    if (texts) {
        auto t = cb.read_text();
        if (t && !t->empty() && hub.replace_last_clipboard_text(*t))
            hub.text_changes->publish(std::move(*t));
    }
    if (images) {
        auto img = cb.read_image();
        if (!img) return;
        if (!hub.replace_last_image_fingerprint(
                image_fingerprint(img->width, img->height, img->rgba)))
            return;
        if (img->width == 0 || img->height == 0 || img->rgba.size() / 4 / img->width < img->height)
            return;
        auto png =
            encode_png(img->width, img->height,
                       std::span<const uint8_t>(img->rgba).first(img->width * img->height * 4));
        if (!png) return;
        ZR_INFO(LOG, "clipboard image {}x{} \xE2\x86\x92 {} KB PNG", img->width, img->height,
                png->size() / 1024);
        hub.image_changes->publish(std::make_shared<const std::vector<uint8_t>>(std::move(*png)));
    }
}

Result<void> clipboard_set_verified(ClipboardHub& hub, platform::Clipboard& cb,
                                    const std::string& text, const Pause& pause) {
    std::string error;
    for (int attempt = 1;; ++attempt) {
        if (auto w = cb.write_text(text); !w) {
            error = "clipboard write failed: " + w.error().text();
        } else if (auto back = cb.read_text(); !back) {
            error = "clipboard verification failed: " + back.error().text();
        } else if (*back == text) {
            hub.set_last_clipboard_text(text);
            return {};
        } else {
            error = "clipboard verification mismatch";
        }
        if (attempt == VERIFY_ATTEMPTS) return fail(error);
        if (pause)
            pause(VERIFY_PAUSE);
        else
            std::this_thread::sleep_for(VERIFY_PAUSE);
    }
}

void spawn_clipboard_writer(std::string text, std::function<void()> written) {
    try {
        std::thread([t = std::move(text), written = std::move(written)] {
            name_this_thread("zr-clipboard");
            std::lock_guard il(injection_lock());
            auto& hub = init_clipboard_hub();
            if (auto r = clipboard_set_verified(hub, *platform::clipboard(), t); !r)
                ZR_WARN(LOG, "clipboard write suppressed after verification failure: {}",
                        r.error().text());
            else if (written)
                written();
        }).detach();
    } catch (const std::system_error& e) {
        ZR_WARN(LOG, "clipboard write suppressed: no thread could be started for it: {}", e.what());
    }
}

uint64_t image_fingerprint(uint64_t width, uint64_t height, std::span<const uint8_t> rgba) {
    uint8_t head[24];
    le64(head, width);
    le64(head + 8, height);
    le64(head + 16, rgba.size());
    uint8_t key[16] = {};
    size_t out_size = 8;
    unsigned c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                           OSSL_PARAM_construct_end()};
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    uint8_t out[8] = {};
    size_t out_len = 0;
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) &&
              EVP_MAC_update(ctx, head, sizeof head) &&
              EVP_MAC_update(ctx, rgba.data(), rgba.size()) &&
              EVP_MAC_final(ctx, out, &out_len, sizeof out);
    EVP_MAC_CTX_free(ctx);
    if (!ok) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    return v;
}

Result<std::vector<uint8_t>> encode_png(uint64_t width, uint64_t height,
                                        std::span<const uint8_t> rgba) {
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
        rgba.size() / 4 / width < height)
        return fail("the image does not add up");
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr))
        return fail(std::string("PNG encoding failed: ") + img.message);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr))
        return fail(std::string("PNG encoding failed: ") + img.message);
    out.resize(size);
    return out;
}

Result<std::string> read_clipboard_text() {
    return platform::clipboard()->read_text();
}

Result<void> write_clipboard_text(const std::string& text) {
    std::lock_guard il(injection_lock());
    return clipboard_set_verified(init_clipboard_hub(), *platform::clipboard(), text);
}

}  // namespace zr
