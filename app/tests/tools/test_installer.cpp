// Test stand-in for the release installer: appends one JSON line to $VEMTO_TEST_INSTALLER_RECORD
// (its arguments after argv[0], whether it leads its own session, and what its standard streams
// are), then creates the file $VEMTO_TEST_INSTALLER_MARKER.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    nlohmann::json rec;
    rec["argv0"] = argv[0];
    rec["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    rec["at_ns"] = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    rec["own_session"] = getsid(0) == getpid();
    struct stat null_st {};
    stat("/dev/null", &null_st);
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        rec["null_stdio"].push_back(fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev &&
                                    S_ISCHR(st.st_mode));
    }
    int open_fds = 0;
    for (int fd = 3; fd < 256; ++fd) open_fds += fcntl(fd, F_GETFD) != -1;
    rec["extra_fds"] = open_fds;
    if (const char* p = std::getenv("VEMTO_TEST_INSTALLER_RECORD"))
        std::ofstream(p, std::ios::app) << rec.dump() << "\n";
    if (const char* m = std::getenv("VEMTO_TEST_INSTALLER_MARKER")) std::ofstream(m) << "ran\n";
    return 0;
}
