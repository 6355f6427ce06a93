// Test stand-in for zr-agent, put beside a copy of the app as "zr-agent". It appends one JSON
// line per start to $FAKE_AGENT_RECORD (argv, the ZR_*, VEMTO_* and APPDATA variables, whether
// standard input is a pipe, and for "enroll" the password line), then plays $FAKE_AGENT_SCRIPT:
// lines "print <text>", "eprint <text>" (to standard error), "wait <ms>", "exit <status>";
// without "exit" it runs until its standard
// input closes, appending each line it reads there to $FAKE_AGENT_STDIN. "enroll" writes
// agent.json first and plays $FAKE_ENROLL_SCRIPT instead when that is set.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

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
    const char* enroll_script = std::getenv("FAKE_ENROLL_SCRIPT");
    if (const char* script = command == "enroll" && enroll_script ? enroll_script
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
