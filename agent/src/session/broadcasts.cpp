#include "session/broadcasts.hpp"

namespace zr {
namespace {

// A viewer that falls further behind than this skips ahead to the lines still held.
constexpr size_t CHAT_CAPACITY = 32;
// End signals carry no payload: a lagging watcher counts a lag as one.
constexpr size_t END_SESSION_CAPACITY = 4;

}  // namespace

std::shared_ptr<ChatBroadcast> chat_broadcast() {
    static auto b = ChatBroadcast::create(CHAT_CAPACITY);
    return b;
}

std::shared_ptr<EndSessionBroadcast> end_session_broadcast() {
    static auto b = EndSessionBroadcast::create(END_SESSION_CAPACITY);
    return b;
}

}  // namespace zr
