#pragma once
// Places that no viewer and no fleet request may read, change or archive: the agent's data
// folder, the device-key file, the upload store and what the neighbours add (the side-effect
// receipts). Paths are compared after resolving links, so a link or a ".." cannot reach in.
#include <filesystem>
#include <string>
#include <vector>

namespace zr::files {

namespace fs = std::filesystem;

// The sentence for a refused request.
inline constexpr const char* PROTECTED_PLACE_ERROR = "that location is protected";

// Adds a place for the rest of the process (kept as given; resolved at every check).
void add_protected_place(fs::path place);

// Every protected place, links resolved as far as they exist. Read at each call: the data
// folder follows APPDATA and the upload store follows HOME.
std::vector<fs::path> protected_places();

// True when the path, links resolved, is a protected place or lies inside one.
bool is_protected(const fs::path& path);

// True when the path is a protected place, lies inside one, or holds one below it: what a
// rename, delete or compress of the item would take along.
bool touches_protected(const fs::path& path);

// For a walk through a folder tree that does not follow links: which entry names of one
// folder to leave out. Build it for the walk's root, then `child` for each folder entered.
class ProtectedFilter {
  public:
    explicit ProtectedFilter(const fs::path& folder);

    // True when the entry `name` of this folder is a protected place.
    bool excludes(const std::string& name) const;
    // True when this folder itself is or lies inside a protected place.
    bool inside() const { return inside_; }
    ProtectedFilter child(const std::string& name) const;

  private:
    ProtectedFilter(fs::path canonical, std::shared_ptr<const std::vector<fs::path>> places);
    void compute();

    fs::path canonical_;
    std::shared_ptr<const std::vector<fs::path>> places_;
    std::vector<std::string> excluded_;
    bool inside_ = false;
    bool below_ = false;  // some protected place lies strictly inside this folder
};

}  // namespace zr::files
