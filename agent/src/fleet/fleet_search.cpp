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

// The clock is read once per this many entries: reading it for each would cost more than the
// entry.
constexpr uint64_t CLOCK_EVERY_ENTRIES = 256;

struct Folder {
    fs::path path;
    files::ProtectedFilter filter;
};

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Whether the lowercased name holds the lowercased query. Plain ASCII names are lowercased in
// place in `scratch`; others take the full Unicode mapping.
bool name_matches(const std::string& name, const std::string& q, std::string& scratch) {
    if (!is_ascii(name)) return files::unicode_lower(name).find(q) != std::string::npos;
    scratch.assign(name);
    for (char& c : scratch)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return scratch.find(q) != std::string::npos;
}

}  // namespace

json fleet_search(const json& args) {
    return fleet_search_within(args, SearchBounds{});
}

json fleet_search_within(const json& args, const SearchBounds& bounds) {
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

    const auto deadline = bounds.now() + bounds.budget;
    uint64_t scanned = 0;
    bool out_of_budget = false;
    auto bounded = [&] {
        if (scanned > bounds.max_scanned) return true;
        if (scanned % CLOCK_EVERY_ENTRIES == 0 && bounds.now() > deadline) out_of_budget = true;
        return out_of_budget;
    };
    json hits = json::array();
    std::string scratch;
    for (size_t next = 0; next < work.size(); ++next) {
        if (hits.size() >= limit || scanned > bounds.max_scanned || out_of_budget ||
            bounds.now() > deadline)
            break;
        // Copied out: the list grows while this folder is read.
        Folder folder = work[next];
        if (folder.filter.inside()) continue;
        DirReader reader(folder.path.string(), DirReader::Details::on_request);
        while (!bounded()) {
            auto e = reader.next();
            if (!e) break;
            ++scanned;
            if (e->name.starts_with('.') || folder.filter.excludes(e->name)) continue;
            if (e->dir) {
                if (std::find(NEVER_ENTERED.begin(), NEVER_ENTERED.end(), e->name) ==
                    NEVER_ENTERED.end())
                    work.push_back({folder.path / e->name, folder.filter.child(e->name)});
                continue;
            }
            if (!name_matches(e->name, q, scratch)) continue;
            // Only what is reported is looked up; a folder put in its place meanwhile is none.
            if (!reader.fill(*e) || e->dir) continue;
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
