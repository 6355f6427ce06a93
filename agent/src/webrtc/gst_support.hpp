#pragma once
// Internal to the webrtc layer: GStreamer set-up, the log bridge, and small helpers for
// GObject signals and promises. Never included outside agent/src/webrtc.
#include <gst/gst.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace zr::webrtc::detail {

// gst_init once per process, with the stack's debug output routed into our logger.
Result<void> ensure_gstreamer();

// Connects `callback` to `signal` of `object`; the handler's data is a weak handle to `owner`,
// freed with the connection. Callbacks get it as `std::weak_ptr<T>*`.
template <typename T>
gulong connect_weak(gpointer object, const char* signal, GCallback callback,
                    const std::shared_ptr<T>& owner, GConnectFlags flags = GConnectFlags(0)) {
    auto* data = new std::weak_ptr<T>(owner);
    return g_signal_connect_data(
        object, signal, callback, data,
        [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<T>*>(d); }, flags);
}

template <typename T>
std::shared_ptr<T> lock_weak(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Text of a GError (and frees it).
std::string take_gerror(GError* err);

// Runs `start` with a completion function and resumes the awaiting coroutine on its own
// executor with the value passed to that function; `start` may complete from any thread.
template <typename T>
boost::asio::awaitable<T> await_completion(std::function<void(std::function<void(T)>)> start) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start)](auto handler) {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            start([h](T value) {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h, value = std::move(value)]() mutable {
                    std::move (*h)(std::move(value));
                });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace zr::webrtc::detail
