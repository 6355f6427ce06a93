// Test host for the self-update: the app's watcher of the unattended agent and the update check,
// without a window. Starts the program in argv[1] (the fake agent, which plays
// $FAKE_AGENT_SCRIPT) with its output piped to the watcher. Quick Support counts as running
// while the file $VEMTO_TEST_QUICK_SUPPORT_FILE exists. A check that starts the installer ends
// this process with status 0; when the agent's output ends instead, it says so on standard error
// and exits 3, like an app that is still running.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/process.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"
#include "services/update_check.hpp"

namespace {

class FileMaydayRun : public vemto::MaydayRun {
  public:
    bool child_is_running() override {
        const char* f = std::getenv("VEMTO_TEST_QUICK_SUPPORT_FILE");
        return f && ::access(f, F_OK) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FileMaydayRun mayday;
    vemto::SpawnOptions o;
    o.program = argv[1];
    o.args = {"run"};
    o.in = vemto::Stdio::Pipe;
    o.out = vemto::Stdio::Pipe;
    auto child = vemto::spawn_process(o);
    if (!child) {
        std::fprintf(stderr, "host: %s\n", child.error().c_str());
        return 2;
    }
    auto check = [&mayday] {
        return vemto::run_update_check(vemto::default_update_setup(&mayday));
    };
    vemto::agent_output_watcher(std::make_shared<std::atomic<bool>>(false), check,
                                child->take_stdout());
    std::fputs("host: still running\n", stderr);
    child->close_stdin();
    child->wait();
    return 3;
}
