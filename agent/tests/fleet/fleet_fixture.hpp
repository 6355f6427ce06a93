#pragma once
// A private home for fleet tests: HOME, APPDATA and TMPDIR in a temporary folder, USERPROFILE
// unset, with the receipts folder and a few readers at hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "files/fixture_tree.hpp"
#include "fleet/fleet_dispatcher.hpp"

namespace zr::test {

class FleetHome : public FilesHome {
  public:
    FleetHome() { env.set("USERPROFILE", std::nullopt); }

    std::filesystem::path receipts() const { return fleet_receipts_dir(); }
    std::filesystem::path downloads() const { return dir() / "Downloads"; }

    // Record files in the receipts folder, by name.
    std::vector<std::string> receipt_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(receipts(), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    void enroll_as(const std::string& device_id) const {
        AgentConfig c{"ws://127.0.0.1:1/ws", device_id, "device-key", "box"};
        ASSERT_TRUE(save_agent_config(c).has_value());
    }

    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

}  // namespace zr::test
