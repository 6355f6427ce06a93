#pragma once
// The two process-wide broadcasts of the sessions, created on first use: host chat lines to
// every viewer, and the signal that ends every live session.
#include <memory>
#include <string>

#include "util/broadcast.hpp"

namespace zr {

struct EndSession {};

using ChatBroadcast = Broadcast<std::string>;
using EndSessionBroadcast = Broadcast<EndSession>;

std::shared_ptr<ChatBroadcast> chat_broadcast();               // capacity 32
std::shared_ptr<EndSessionBroadcast> end_session_broadcast();  // capacity 4

}  // namespace zr
