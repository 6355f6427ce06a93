#include "services/update_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/build_settings.hpp"
#include "platform/folders.hpp"
#include "platform/http_get.hpp"
#include "services/mayday_run.hpp"

extern char** environ;

namespace vemto {
namespace {

const char* const QUICK_SUPPORT_BUSY = "Quick Support is running; not updating now";
const char* const ENVELOPE_SIZE = "the update envelope has an unsafe size; refusing it";
const char* const NO_UPDATE_KEY =
    "this app was built without an update signing key, so it installs no update";

std::string sys_error(int err) {
    return std::strerror(err);
}

bool quick_support_running(MaydayRun* mayday) {
    return mayday && mayday->child_is_running();  // caller holds the lock
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// The staged file from creation to start; deleted unless kept.
struct StagedFile {
    int dir = -1;
    std::string name;
    Fd writer;
    bool keep = false;
    ~StagedFile() {
        writer.reset();
        if (!name.empty() && !keep) ::unlinkat(dir, name.c_str(), 0);
    }
};

std::uint64_t wall_nanos() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, std::string_view chunk) {
    while (!chunk.empty()) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sweep(int dir) {
    int fd = ::dup(dir);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d))
        if (is_staged_installer_name(e->d_name)) doomed.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& name : doomed) ::unlinkat(dir, name.c_str(), 0);
}

// Starts the installer from `exe` in a session of its own, stdio on /dev/null, not waited for.
// Only async-signal-safe calls between fork and exec.
std::string start_installer(int exe, const std::string& path) {
    char magic[4] = {};
    if (::pread(exe, magic, 4, 0) != 4 || std::memcmp(magic,
                                                      "\x7f"
                                                      "ELF",
                                                      4) != 0)
        return "not an ELF executable";
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return sys_error(errno);
    const char* argv[] = {path.c_str(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", nullptr};
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return sys_error(err);
    }
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing of the app's reaches the installer but the file it runs from.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::fexecve(exe, const_cast<char* const*>(argv), environ);
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::waitpid(pid, nullptr, 0);
        return sys_error(err);
    }
    return {};
}

}  // namespace

std::filesystem::path update_staging_dir() {
    return local_data_subdir("x").parent_path();
}

UpdateCheckSetup default_update_setup(MaydayRun* mayday) {
    UpdateCheckSetup s;
    s.origin = service_origin();
    s.key = update_signing_key();
    s.staging_dir = update_staging_dir();
    s.mayday = mayday;
#ifdef VEMTO_TEST_HOOKS
    if (const char* ms = std::getenv("VEMTO_TEST_UPDATE_STALL_MS"); ms && *ms)
        s.stall_limit = std::chrono::milliseconds(std::strtoul(ms, nullptr, 10));
#endif
    s.finish = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::fflush(stderr);
        ::_exit(0);
    };
    return s;
}

std::string run_update_check(const UpdateCheckSetup& setup) {
    if (!setup.key) return NO_UPDATE_KEY;
    if (setup.mayday) {
        std::lock_guard lk(setup.mayday->mutex);
        if (quick_support_running(setup.mayday)) return QUICK_SUPPORT_BUSY;
    }
    HttpClient client(setup.stall_limit);

    // The envelope, held whole but never past one byte over its limit.
    std::string envelope;
    bool unsafe = false;
    HttpGetHooks env_hooks;
    env_hooks.on_headers = [&](std::optional<std::uint64_t> declared) {
        unsafe = declared && (*declared == 0 || *declared > ENVELOPE_LIMIT);
        return !unsafe;
    };
    env_hooks.on_chunk = [&](std::string_view chunk) {
        envelope.append(chunk.substr(0, ENVELOPE_LIMIT + 1 - envelope.size()));
        unsafe = envelope.size() > ENVELOPE_LIMIT;
        return !unsafe;
    };
    auto got = client.get(setup.origin + "/downloads/latest-envelope.json", env_hooks);
    using Outcome = HttpGetResult::Outcome;
    if (got.outcome == Outcome::RequestFailed)
        return "couldn't read the update envelope: " + got.error;
    if (unsafe) return ENVELOPE_SIZE;
    if (got.outcome == Outcome::ReadFailed)
        return "the update envelope was cut short: " + got.error;
    if (envelope.empty()) return ENVELOPE_SIZE;

    auto env = read_envelope(envelope);
    if (!env) return "the update envelope was unreadable: " + env.error();
    auto payload = verify_envelope(*env, *setup.key);
    if (!payload) return payload.error();
    auto win = read_manifest(*payload);
    if (!win) return "the update manifest was unreadable: " + win.error();
    auto plan = judge_release(*win, setup.own_build, setup.origin);
    if (!plan) return plan.error();

    // The installer: staged once its headers are in, streamed through the digest into the file.
    std::optional<std::string> failure;
    Fd dir, lock;
    StagedFile staged;
    std::uint64_t total = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    HttpGetHooks hooks;
    hooks.on_headers = [&](std::optional<std::uint64_t> declared) {
        if (declared && (*declared == 0 || *declared > INSTALLER_LIMIT)) {
            failure = "the published Windows installer has an unsafe size; refusing it";
            return false;
        }
        if (setup.staging_dir.empty()) {
            failure = "no local data directory";
            return false;
        }
        const auto& path = setup.staging_dir;
        if (!make_private_dirs(path)) {
            failure = "couldn't create " + path.string() + ": " + sys_error(errno);
            return false;
        }
        dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0) {
            int err = dir.get() < 0 ? errno : EPERM;
            failure = "couldn't create " + path.string() + ": " + sys_error(err);
            return false;
        }
        // One check at a time from the sweep to the start; the lock file is not a staged name.
        lock.reset(
            ::openat(dir.get(), "update.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            failure = "another update check is running";
            return false;
        }
        sweep(dir.get());
        std::string name = staged_installer_name(win->build, wall_nanos());
        int fd = ::openat(dir.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            failure = "couldn't create the private installer file: " + sys_error(errno);
            return false;
        }
        staged.dir = dir.get();
        staged.name = std::move(name);
        staged.writer.reset(fd);
        return true;
    };
    hooks.on_chunk = [&](std::string_view chunk) {
        total = total > UINT64_MAX - chunk.size() ? UINT64_MAX : total + chunk.size();
        if (total > INSTALLER_LIMIT) {
            failure = "the Windows installer exceeded the safe download limit";
            return false;
        }
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        if (!write_all(staged.writer.get(), chunk)) {
            failure = "couldn't write the installer: " + sys_error(errno);
            return false;
        }
        return true;
    };
    got = client.get(plan->url, hooks);
    if (got.outcome == Outcome::RequestFailed) return "couldn't download the update: " + got.error;
    if (failure) return *failure;
    if (got.outcome == Outcome::ReadFailed) return "the download was cut short: " + got.error;
    if (total == 0) return "the update download was empty";
    if (::fsync(staged.writer.get()) != 0)
        return "couldn't finish staging the installer: " + sys_error(errno);
    unsigned char md[32];
    unsigned md_len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &md_len);
    std::string digest = lower_hex(md, md_len);
    if (digest != plan->digest)
        return "the download does not match the published checksum (expected " + plan->digest +
               ", got " + digest + ") — not running it";

    // Started from this very file: a reader opened through the writer's descriptor, never by name.
    std::string self = "/proc/self/fd/" + std::to_string(staged.writer.get());
    Fd exe(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (exe.get() < 0) return "couldn't finish staging the installer: " + sys_error(errno);
    staged.writer.reset();

    std::unique_lock<std::mutex> run_lock;
    if (setup.mayday) {
        // Held until the app ends, so no Quick Support run starts under the installer.
        run_lock = std::unique_lock(setup.mayday->mutex);
        if (quick_support_running(setup.mayday)) return QUICK_SUPPORT_BUSY;
    }
    std::string path = (setup.staging_dir / staged.name).string();
    staged.keep = true;  // a failed start leaves it for the next sweep
    if (auto err = start_installer(exe.get(), path); !err.empty())
        return "couldn't start the installer: " + err;
    if (setup.finish) setup.finish();
    return "the installer was started";
}

}  // namespace vemto
