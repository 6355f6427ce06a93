#include "files/protected_places.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "files/paths.hpp"
#include "platform/data_protection.hpp"

namespace zr::files {
namespace {

std::mutex extra_mu;
std::vector<fs::path>& extra_places() {
    static std::vector<fs::path> v;
    return v;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) abs = p;
    auto c = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    // weakly_canonical keeps a trailing separator of its input.
    if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
    return c;
}

bool under(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

}  // namespace

void add_protected_place(fs::path place) {
    std::lock_guard lk(extra_mu);
    extra_places().push_back(std::move(place));
}

std::vector<fs::path> protected_places() {
    std::vector<fs::path> raw = {config_dir(), platform::protection_key_path(),
                                 home_dir() / ".vemto" / "uploads"};
    {
        std::lock_guard lk(extra_mu);
        raw.insert(raw.end(), extra_places().begin(), extra_places().end());
    }
    std::vector<fs::path> out;
    out.reserve(raw.size());
    for (auto& p : raw) out.push_back(resolved(p));
    return out;
}

bool is_protected(const fs::path& path) {
    auto c = resolved(path);
    for (auto& p : protected_places())
        if (under(c, p)) return true;
    return false;
}

bool touches_protected(const fs::path& path) {
    auto c = resolved(path);
    for (auto& p : protected_places())
        if (under(c, p) || under(p, c)) return true;
    return false;
}

ProtectedFilter::ProtectedFilter(const fs::path& folder)
    : ProtectedFilter(resolved(folder),
                      std::make_shared<const std::vector<fs::path>>(protected_places())) {}

ProtectedFilter::ProtectedFilter(fs::path canonical,
                                 std::shared_ptr<const std::vector<fs::path>> places)
    : canonical_(std::move(canonical)), places_(std::move(places)) {
    compute();
}

void ProtectedFilter::compute() {
    for (auto& p : *places_) {
        if (under(canonical_, p)) {
            inside_ = true;
        } else if (under(p, canonical_)) {
            below_ = true;
            if (p.parent_path() == canonical_) excluded_.push_back(p.filename().native());
        }
    }
}

bool ProtectedFilter::excludes(const std::string& name) const {
    if (inside_) return true;
    return std::find(excluded_.begin(), excluded_.end(), name) != excluded_.end();
}

ProtectedFilter ProtectedFilter::child(const std::string& name) const {
    if (!below_ && !inside_) {
        // Nothing protected below: the child needs no comparisons either.
        ProtectedFilter f(*this);
        f.canonical_ = canonical_ / name;
        f.excluded_.clear();
        return f;
    }
    return ProtectedFilter(canonical_ / name, places_);
}

}  // namespace zr::files
