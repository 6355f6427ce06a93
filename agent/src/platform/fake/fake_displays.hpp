#pragma once
// A scripted display platform for tests: set the fields, install it with set_display_platform.
#include <cctype>
#include <map>
#include <mutex>

#include "platform/displays.hpp"

namespace zr::platform {

class FakeDisplays final : public DisplayPlatform {
  public:
    struct Entry {
        MonitorTarget target;
        std::optional<std::string> device_path;
    };

    void set(std::vector<Entry> entries) {
        std::lock_guard lk(mu);
        this->entries = std::move(entries);
    }
    void set_supported(bool s) {
        std::lock_guard lk(mu);
        supported = s;
    }
    void set_foreground(std::optional<uint64_t> h) {
        std::lock_guard lk(mu);
        foreground = h;
    }

    bool capture_supported() override {
        std::lock_guard lk(mu);
        return supported;
    }
    std::vector<MonitorTarget> targets() override {
        std::lock_guard lk(mu);
        std::vector<MonitorTarget> out;
        for (auto& e : entries) out.push_back(e.target);
        return out;
    }
    std::vector<uint64_t> monitor_handles() override {
        std::lock_guard lk(mu);
        std::vector<uint64_t> out;
        for (auto& e : entries) out.push_back(e.target.handle);
        return out;
    }
    std::optional<std::string> device_path(std::string_view name) override {
        std::lock_guard lk(mu);
        for (auto& e : entries) {
            if (e.target.title.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < name.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(e.target.title[i])) !=
                    std::tolower(static_cast<unsigned char>(name[i])))
                    same = false;
            if (same && e.device_path) return e.device_path;
        }
        return std::nullopt;
    }
    std::optional<MonitorRect> monitor_rect(uint64_t handle) override {
        std::lock_guard lk(mu);
        for (auto& e : entries)
            if (e.target.handle == handle) return e.target.rect;
        return std::nullopt;
    }
    std::optional<uint64_t> foreground_monitor() override {
        std::lock_guard lk(mu);
        return foreground;
    }

  private:
    std::mutex mu;
    std::vector<Entry> entries;
    bool supported = true;
    std::optional<uint64_t> foreground;
};

}  // namespace zr::platform
