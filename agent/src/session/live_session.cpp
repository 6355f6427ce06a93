#include "session/live_session.hpp"

#include "session/session_end.hpp"

namespace zr {

SessionRegistry::~SessionRegistry() {
    for (auto& s : take_all()) end_session_detached(std::move(s), true);
}

std::shared_ptr<LiveSession> SessionRegistry::insert(const std::string& id,
                                                     std::shared_ptr<LiveSession> s) {
    std::lock_guard lk(mu_);
    auto& slot = map_[id];
    auto old = std::move(slot);
    slot = std::move(s);
    return old;
}

std::shared_ptr<LiveSession> SessionRegistry::find(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<LiveSession> SessionRegistry::take(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    auto s = std::move(it->second);
    map_.erase(it);
    return s;
}

std::vector<std::shared_ptr<LiveSession>> SessionRegistry::take_all() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<LiveSession>> out;
    for (auto& [k, v] : map_) out.push_back(std::move(v));
    map_.clear();
    return out;
}

std::vector<std::string> SessionRegistry::ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : map_) out.push_back(k);
    return out;
}

bool SessionRegistry::empty() const {
    std::lock_guard lk(mu_);
    return map_.empty();
}

size_t SessionRegistry::count(bool screen) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(map_.begin(), map_.end(), [&](const auto& e) {
        return e.second && e.second->screen_session == screen;
    }));
}

size_t SessionRegistry::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

}  // namespace zr
