// The self-update check that a "ZR_UPDATE_NOW" line of the unattended agent starts: fetch and
// verify the signed envelope, download the installer into the private staging folder, start it
// and end the app. Every other outcome is one sentence for the caller to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/build_settings.hpp"
#include "services/update_verify.hpp"

namespace vemto {

class MaydayRun;

struct UpdateCheckSetup {
    std::string origin;
    std::optional<UpdateKey> key;  // nothing: built without a key, so no update is installed
    std::uint64_t own_build = APP_BUILD;
    std::filesystem::path staging_dir;  // empty: there is no local data folder
    MaydayRun* mayday = nullptr;        // a live Quick Support run holds the update off
    std::chrono::milliseconds stall_limit{60'000};
    // Runs once the installer has started, with the run record's lock held; ends the process.
    std::function<void()> finish;
};

// The built-in origin, key and build, the local data folder; the finish pauses 400 ms and ends
// the process with status 0.
UpdateCheckSetup default_update_setup(MaydayRun* mayday);

// Returns only when nothing was started: the sentence says why.
std::string run_update_check(const UpdateCheckSetup& setup);

// The local data folder that holds the staged installers ("Vemto" in the XDG data folder).
std::filesystem::path update_staging_dir();

}  // namespace vemto
