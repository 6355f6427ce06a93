#include "util/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>

#include "core/config.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"

namespace zr {
namespace {

// Runs in the death test's child: a panic on a worker thread is logged, reported on standard
// error, ends only its task, and the runtime serves on. One worker thread, so the second
// task runs only after the panic has been fully reported, and proves that thread survived.
void panic_on_a_worker() {
    (void)ensure_config_dir();
    log::init_logging(config_dir());
    Runtime rt(1, 1);
    boost::asio::post(rt.io(), [] { log::panic("boom"); });
    std::promise<void> after;
    boost::asio::post(rt.io(), [&] { after.set_value(); });
    after.get_future().wait();
    log::flush();
    std::fflush(nullptr);
    ::_exit(0);
}

TEST(PanicHook, LogsOneErrorEventThenTheDefaultReport) {
    test::TestHome home;
    test::EnvGuard env;
    env.set("APPDATA", home.appdata().string());
    env.set("SPDLOG_LEVEL", std::nullopt);
    EXPECT_EXIT(panic_on_a_worker(), ::testing::ExitedWithCode(0),
                "panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nboom");
    std::string log = test::read_file(home.data_dir() / "agent.log");
    EXPECT_NE(log.find("ERROR zr_agent: PANIC at "), std::string::npos) << log;
    EXPECT_NE(log.find(R"(panic_test.cpp:)"), std::string::npos);
    EXPECT_NE(log.find(R"(:\nboom)"), std::string::npos) << log;  // one line, break escaped
}

}  // namespace
}  // namespace zr
