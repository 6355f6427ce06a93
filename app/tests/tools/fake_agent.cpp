// Test stand-in for zr-agent, put beside a copy of the app as "zr-agent". It appends one JSON
// line per start to $FAKE_AGENT_RECORD (argv, the ZR_*, VEMTO_* and APPDATA variables, whether
// standard input is a pipe, and for "enroll" the password line), then plays $FAKE_AGENT_SCRIPT:
// lines "print <text>", "eprint <text>" (to standard error), "wait <ms>", "exit <status>";
// without "exit" it runs until its standard
// input closes, appending each line it reads there to $FAKE_AGENT_STDIN. "enroll" writes
// agent.json first and plays $FAKE_ENROLL_SCRIPT instead when that is set.
// "mayday" plays $FAKE_MAYDAY_SCRIPT instead, with the further lines "box <code>" (the console
// box), "await <prefix>" (until an input line starts with it), "await-eof", "pad <n> <text>"
// and "padcr <n> <text>" (the text padded with blanks to n bytes, ended by "\n" or "\r\n");
// every input line is appended to $FAKE_MAYDAY_INPUT as it arrives.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Reads standard input on a thread of its own so the script can wait for a line.
struct InputLines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::size_t used = 0;
    bool eof = false;

    void start(const char* record) {
        std::thread([this, path = std::string(record ? record : "")] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
                std::lock_guard lock(mutex);
                lines.push_back(line);
                changed.notify_all();
            }
            std::lock_guard lock(mutex);
            eof = true;
            changed.notify_all();
        }).detach();
    }
    // False at the end of input.
    bool await(const std::string& prefix) {
        std::unique_lock lock(mutex);
        for (;;) {
            while (used < lines.size())
                if (lines[used++].rfind(prefix, 0) == 0) return true;
            if (eof) return false;
            changed.wait(lock);
        }
    }
    void await_eof() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return eof; });
    }
};

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int play_mayday(const char* script) {
    InputLines input;
    input.start(std::getenv("FAKE_MAYDAY_INPUT"));
    std::istringstream lines(script ? script : "");
    std::string line;
    while (std::getline(lines, line)) {
        auto arg = [&](std::size_t skip) { return line.size() > skip ? line.substr(skip) : ""; };
        if (line.rfind("print ", 0) == 0) {
            out(arg(6) + "\n");
        } else if (line.rfind("pad ", 0) == 0 || line.rfind("padcr ", 0) == 0) {
            bool cr = line[3] == 'c';
            std::string rest = arg(cr ? 6 : 4);
            std::size_t n = std::strtoul(rest.c_str(), nullptr, 10);
            std::string text = rest.substr(rest.find(' ') + 1);
            if (text.size() < n) text.append(n - text.size(), ' ');
            out(text + (cr ? "\r\n" : "\n"));
        } else if (line.rfind("box ", 0) == 0) {
            out("\n  ┌───────────────────────────────────────┐\n"
                "  │  Your support code:  " +
                arg(4) +
                "          │\n"
                "  │  Give this to your helper to connect. │\n"
                "  └───────────────────────────────────────┘\n\n");
        } else if (line.rfind("wait ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 5)));
        } else if (line.rfind("await ", 0) == 0) {
            input.await(arg(6));
        } else if (line == "await-eof") {
            input.await_eof();
        } else if (line.rfind("exit ", 0) == 0) {
            std::fflush(stdout);
            std::_Exit(std::atoi(line.c_str() + 5));
        }
    }
    input.await_eof();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    using nlohmann::json;
    json rec;
    rec["argv"] = json::array();
    for (int i = 1; i < argc; ++i) rec["argv"].push_back(argv[i]);
    rec["env"] = json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        std::string k = kv.substr(0, eq);
        if (k.rfind("ZR_", 0) == 0 || k.rfind("VEMTO_", 0) == 0 || k == "APPDATA")
            rec["env"][k] = kv.substr(eq + 1);
    }
    struct stat st {};
    rec["stdin_is_pipe"] = fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);
    rec["pid"] = getpid();
    std::string command = argc > 1 ? argv[1] : "run";
    if (command == "enroll") {
        std::string password;
        std::getline(std::cin, password);
        rec["password"] = password;
        std::string name = "My PC";
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
        const char* appdata = std::getenv("APPDATA");
        std::string dir = std::string(appdata ? appdata : ".") + "/Vemto";
        mkdir(dir.c_str(), 0700);
        nlohmann::ordered_json cfg;
        cfg["signaling_url"] = "wss://fake/ws";
        cfg["device_id"] = "fake-device";
        cfg["key"] = "fake-key";
        cfg["name"] = name;
        std::ofstream(dir + "/agent.json") << cfg.dump(2);
    }
    if (const char* path = std::getenv("FAKE_AGENT_RECORD")) {
        std::ofstream(path, std::ios::app) << rec.dump() << "\n";
    }
    if (command == "mayday") return play_mayday(std::getenv("FAKE_MAYDAY_SCRIPT"));
    const char* enroll_script = std::getenv("FAKE_ENROLL_SCRIPT");
    if (const char* script = command == "enroll" && enroll_script
                                 ? enroll_script
                                 : std::getenv("FAKE_AGENT_SCRIPT")) {
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("eprint ", 0) == 0) {
                std::fprintf(stderr, "%s\n", line.substr(7).c_str());
                std::fflush(stderr);
            } else if (line.rfind("print ", 0) == 0) {
                std::printf("%s\n", line.substr(6).c_str());
                std::fflush(stdout);
            } else if (line.rfind("wait ", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 5)));
            } else if (line.rfind("exit ", 0) == 0) {
                return std::atoi(line.c_str() + 5);
            }
        }
    }
    if (command == "enroll") return 0;
    const char* stdin_record = std::getenv("FAKE_AGENT_STDIN");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (stdin_record) std::ofstream(stdin_record, std::ios::app) << line << "\n";
    }
    return 0;
}
