// The threads of a running agent, as a person sees them in top -H.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        if (task.path().filename() == std::to_string(pid)) continue;  // the main thread
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += n + " ";
    return s;
}

TEST(AgentThreads, AnIdleAgentNamesItsThreadsAndKeepsNoSpareOnes) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 20s)) << a.agent->out();
    auto names = thread_names(a.agent->pid());
    // A thread the agent started without a name would carry the program's own.
    for (const auto& n : names) EXPECT_NE(n, "zr-agent") << joined(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zr-log"), 1) << joined(names);
    EXPECT_GE(std::count(names.begin(), names.end(), "zr-worker"), 1) << joined(names);
    // The runtime's workers, the log writer and whatever blocking work is under way: nothing
    // like the four blocking threads per core started up front.
    EXPECT_LE(names.size(), std::thread::hardware_concurrency() + 8) << joined(names);
}

}  // namespace
}  // namespace zr::test
