#include "fleet/fleet_search.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "fleet/dir_entries.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"

namespace zr::fleet {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> NEVER_ENTERED = {
    "Library", "Caches", "target", "node_modules", "DerivedData", "Applications"};
constexpr size_t MIN_QUERY_CHARS = 2;

size_t code_points(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

struct Folder {
    fs::path path;
    files::ProtectedFilter filter;
};

}  // namespace

json fleet_search(const json& args) {
    std::string q = files::unicode_lower(files::trim_white_space(arg_text_or_empty(args, "q")));
    if (code_points(q) < MIN_QUERY_CHARS)
        return error_reply("search needs at least two characters");
    const uint64_t limit =
        std::min(arg_count(args, "limit").value_or(SEARCH_DEFAULT_LIMIT), SEARCH_MAX_LIMIT);

    std::vector<Folder> work;
    auto home = fleet_home_dir();
    work.push_back({home, files::ProtectedFilter(home)});
    // Mounted volumes, as the platform shows them, except a system volume.
    DirReader volumes("/Volumes");
    while (auto e = volumes.next()) {
        fs::path p = fs::path("/Volumes") / e->name;
        std::error_code ec;
        if (fs::is_directory(p / "System/Library/CoreServices", ec)) continue;
        if (fs::is_directory(p, ec)) work.push_back({p, files::ProtectedFilter(p)});
    }

    const auto deadline = std::chrono::steady_clock::now() + SEARCH_BUDGET;
    uint64_t scanned = 0;
    json hits = json::array();
    for (size_t next = 0; next < work.size(); ++next) {
        if (hits.size() >= limit || scanned > SEARCH_MAX_SCANNED ||
            std::chrono::steady_clock::now() > deadline)
            break;
        // Copied out: the list grows while this folder is read.
        Folder folder = work[next];
        if (folder.filter.inside()) continue;
        DirReader reader(folder.path.string());
        while (auto e = reader.next()) {
            ++scanned;
            if (e->name.starts_with('.') || folder.filter.excludes(e->name)) continue;
            if (e->dir) {
                if (std::find(NEVER_ENTERED.begin(), NEVER_ENTERED.end(), e->name) ==
                    NEVER_ENTERED.end())
                    work.push_back({folder.path / e->name, folder.filter.child(e->name)});
                continue;
            }
            if (files::unicode_lower(e->name).find(q) == std::string::npos) continue;
            hits.push_back(json{{"modified", e->modified},
                                {"name", files::lossy_text(e->name)},
                                {"path", files::lossy_text((folder.path / e->name).native())},
                                {"size", e->size}});
            if (hits.size() >= limit) break;
        }
    }
    bool truncated = hits.size() >= limit;
    return json{{"hits", std::move(hits)}, {"scanned", scanned}, {"truncated", truncated}};
}

}  // namespace zr::fleet
