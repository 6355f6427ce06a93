#include "video/video_pipeline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/thread_name.hpp"
#include "video/encoder.hpp"
#include "video/send_loop.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";
// The encoder's trusted size without a hardware encoder: 1080p.
constexpr uint64_t SOFTWARE_PIXEL_CAP = 2'073'600;
// Poll period of await_pipelines_reset.
constexpr auto RESET_POLL = std::chrono::milliseconds(20);

struct Registry {
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<VideoPipeline>> pipelines;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool host_match_requested() {
    return env_present("ZR_HOST_MATCH");
}

Result<std::shared_ptr<VideoPipeline>> try_start_video_pipeline(uint64_t monitor) {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    if (auto it = reg.pipelines.find(monitor); it != reg.pipelines.end()) return it->second;

    auto p = std::make_shared<VideoPipeline>();
    p->monitor = monitor;
    p->frames = FrameBroadcast::create(FRAME_BROADCAST_CAPACITY);
    uint64_t cap = (hardware_encoding_requested() && hardware_encoder_available())
                       ? UNLIMITED_PIXELS
                       : SOFTWARE_PIXEL_CAP;
    p->control = make_pipeline_control(cap, host_match_requested());
    try {
        std::thread([p] {
            name_this_thread("zr-video");
            video_send_loop(p);
        }).detach();
    } catch (const std::exception& e) {
        ZR_ERROR(LOG, "monitor {}: video thread could not start: {}", monitor, e.what());
        return fail(Error(e.what()).context("the video thread of monitor " +
                                            std::to_string(monitor) + " could not start"));
    }
    reg.pipelines.emplace(monitor, p);
    return p;
}

std::shared_ptr<VideoPipeline> start_video_pipeline(uint64_t monitor) {
    auto p = try_start_video_pipeline(monitor);
    // Sessions start their monitor's pipeline through the dispatcher first, which refuses the
    // session when that fails; later callers find it running.
    if (!p) std::abort();
    return *p;
}

void forget_pipeline(const std::shared_ptr<VideoPipeline>& p) {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    auto it = reg.pipelines.find(p->monitor);
    if (it != reg.pipelines.end() && it->second == p) reg.pipelines.erase(it);
}

Result<> request_display_resolution(uint64_t monitor, uint32_t width, uint32_t height) {
    auto p = try_start_video_pipeline(monitor);
    if (!p) return fail(p.error());
    PipelineControl& c = *(*p)->control;
    if (width != 0 && height != 0)
        c.request_pre_connect_size(monitor, width, height);
    else
        c.cancel_size_request();
    return {};
}

void drop_pre_connect_size(uint64_t monitor) {
    std::shared_ptr<VideoPipeline> p;
    {
        Registry& reg = registry();
        std::lock_guard lk(reg.mu);
        auto it = reg.pipelines.find(monitor);
        if (it == reg.pipelines.end()) return;  // nothing was asked of a monitor without one
        p = it->second;
    }
    if (p->control->drop_pre_connect_size(monitor))
        ZR_INFO(LOG, "monitor {}: dropped the pre-connect size of a session that never started",
                monitor);
}

PipelineResetList reset_all_pipelines() {
    PipelineResetList out;
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    for (auto& [monitor, p] : reg.pipelines) {
        out.emplace_back(p->control, p->control->ask_reset());
    }
    return out;
}

boost::asio::awaitable<void> await_pipelines_reset(PipelineResetList list) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(RESET_POLL);
        co_await timer.async_wait(boost::asio::use_awaitable);
        bool all = true;
        for (auto& [c, gen] : list)
            if (c->reset_acknowledged() < gen) all = false;
        if (all) co_return;
    }
}

}  // namespace zr
