#pragma once

// The wake-up a coroutine parks on while it waits for a queue or a broadcast.

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <vector>

namespace zr {

using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Puts `note` on `waiting` unless it is there already, making it on `ex` the first time; the
// lock of `waiting` held. Parked once: a wait that looped or timed out must not pile up entries.
template <typename Executor>
void park_once(std::vector<std::shared_ptr<Notifier>>& waiting, std::shared_ptr<Notifier>& note,
               const Executor& ex) {
    if (!note) note = std::make_shared<Notifier>(ex, 1);
    if (std::find(waiting.begin(), waiting.end(), note) == waiting.end()) waiting.push_back(note);
}

}  // namespace zr
