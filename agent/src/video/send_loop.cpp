#include "video/send_loop.hpp"

#include <chrono>
#include <thread>

namespace zr {

void video_send_loop(std::shared_ptr<VideoPipeline> pipeline) {
    (void)pipeline;
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace zr
