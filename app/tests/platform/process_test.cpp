#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vemto {
namespace {

// A descriptor some library left open without close-on-exec never reaches a child.
TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might leave it
    ASSERT_GE(leaked, 3);
    SpawnOptions o;
    o.program = "/bin/sh";
    std::string fd = std::to_string(leaked);
    o.args = {"-c", "[ -e /proc/$$/fd/" + fd + " ] && exit 3; [ -e /proc/$$/fd/1 ] || exit 4"};
    o.out = Stdio::Pipe;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), 0);
    ::close(leaked);
}

}  // namespace
}  // namespace vemto
