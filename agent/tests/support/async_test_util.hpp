#pragma once
// Runs a coroutine to its end on a test's runtime and hands back its value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "util/runtime.hpp"

namespace zr::test {

template <typename T>
T run_coro(Runtime& rt, boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.io(), std::move(a), boost::asio::use_future).get();
}

}  // namespace zr::test
