// Words that only look like doors: fork() in a comment, a "popen(" text, the runner's own kill.
/* kill(1, 9) and
   system("x") in a block */
#include "platform/process_runner.hpp"

inline int steps() {
    zr::platform::ProcessRunner runner;
    zr::platform::ProcessRunner* r = &runner;
    const char* raw = R"x(execv("sh") fork() ")x";
    const char* text = "environ \" popen(";
    char quote = '"';
    return 1'000 + runner.kill(1) + r->kill(2) + zr::platform::kill(3) + raw[0] + text[0] + quote;
}
