#pragma once
// A clipboard in memory that counts its reads and writes and can be told to fail or to give
// back something other than what was written.
#include <mutex>
#include <optional>

#include "platform/clipboard.hpp"

namespace zr::platform::fake {

class FakeClipboard final : public Clipboard {
  public:
    Result<std::string> read_text() override {
        std::lock_guard lk(mu_);
        ++text_reads_;
        if (read_error_) return fail(*read_error_);
        if (!text_) return fail("the clipboard holds no text");
        return mangle_reads_ ? *text_ + "~" : *text_;
    }
    Result<void> write_text(const std::string& text) override {
        std::lock_guard lk(mu_);
        ++writes_;
        if (failing_writes_ > 0) {
            --failing_writes_;
            return fail("the clipboard is busy");
        }
        text_ = text;
        return {};
    }
    Result<ClipboardImage> read_image() override {
        std::lock_guard lk(mu_);
        ++image_reads_;
        if (!image_) return fail("the clipboard holds no image");
        return *image_;
    }

    // What another program on the machine would do.
    void copy_text(std::optional<std::string> t) {
        std::lock_guard lk(mu_);
        text_ = std::move(t);
    }
    void copy_image(std::optional<ClipboardImage> i) {
        std::lock_guard lk(mu_);
        image_ = std::move(i);
    }
    void fail_next_writes(int n) {
        std::lock_guard lk(mu_);
        failing_writes_ = n;
    }
    // Every text read gives back the clipboard's text with a character added.
    void mangle_reads(bool on) {
        std::lock_guard lk(mu_);
        mangle_reads_ = on;
    }
    // Every text read fails with `e` (nullopt: reads work again).
    void fail_reads(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        read_error_ = std::move(e);
    }
    int text_reads() const {
        std::lock_guard lk(mu_);
        return text_reads_;
    }
    int image_reads() const {
        std::lock_guard lk(mu_);
        return image_reads_;
    }
    int writes() const {
        std::lock_guard lk(mu_);
        return writes_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<std::string> text_;
    std::optional<ClipboardImage> image_;
    int failing_writes_ = 0;
    bool mangle_reads_ = false;
    std::optional<std::string> read_error_;
    int text_reads_ = 0, image_reads_ = 0, writes_ = 0;
};

}  // namespace zr::platform::fake
