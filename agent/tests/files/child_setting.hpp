#pragma once
// Runs a check in a forked child that first enters a setting the check needs and the test
// process must not enter itself: a private mount namespace (for bind mounts), an unprivileged
// user in a user namespace (permissions bind even when the suite runs as root), or a system
// call filter that refuses renameat2's flags as file systems without them do (FUSE without
// rename2, NFS). The child's text comes back: "" when everything held, else what did not.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace zr::test {

enum class ChildSetting { mount_namespace, unprivileged_user, no_rename_flags };

// The uid the unprivileged user has inside its namespace.
inline constexpr uid_t UNPRIVILEGED_UID = 1000;

namespace child_detail {

inline std::string write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("open ") + path + ": " + std::strerror(errno);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    ::close(fd);
    return ok ? "" : std::string("write ") + path + ": " + std::strerror(err);
}

// A user namespace whose only user is `inner`, standing for this process's own user outside.
inline std::string enter_user_namespace(uid_t inner_uid, gid_t inner_gid, int extra_flags) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | extra_flags) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (auto e = write_proc("/proc/self/setgroups", "deny"); !e.empty()) return e;
    if (auto e = write_proc("/proc/self/uid_map",
                            std::to_string(inner_uid) + " " + std::to_string(uid) + " 1");
        !e.empty())
        return e;
    return write_proc("/proc/self/gid_map",
                      std::to_string(inner_gid) + " " + std::to_string(gid) + " 1");
}

inline std::string enter(ChildSetting setting) {
    switch (setting) {
        case ChildSetting::mount_namespace: {
            if (::geteuid() == 0) {
                if (::unshare(CLONE_NEWNS) != 0)
                    return std::string("unshare: ") + std::strerror(errno);
            } else if (auto e = enter_user_namespace(::geteuid(), ::getegid(), CLONE_NEWNS);
                       !e.empty()) {
                return e;
            }
            // Mounts made here stay here.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("private mounts: ") + std::strerror(errno);
            return "";
        }
        case ChildSetting::unprivileged_user: {
            if (auto e = enter_user_namespace(UNPRIVILEGED_UID, UNPRIVILEGED_UID, 0); !e.empty())
                return e;
            // The namespace's creator holds every capability in it: give them all up, so that
            // only the permission bits decide.
            __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            if (::syscall(SYS_capset, &hdr, data) != 0)
                return std::string("capset: ") + std::strerror(errno);
            return "";
        }
        case ChildSetting::no_rename_flags: {
#if defined(__x86_64__)
            constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
            constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
            return "no system call filter for this architecture";
#endif
            // renameat2 with any flag fails with EINVAL; without flags it runs.
            sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                return std::string("seccomp: ") + std::strerror(errno);
            return "";
        }
    }
    return "unknown setting";
}

}  // namespace child_detail

struct ChildOutcome {
    bool entered = false;  // false: the setting could not be entered, `text` says why
    std::string text;
};

// Forks, enters the setting and runs `check` in the child.
inline ChildOutcome run_in_child(ChildSetting setting, const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
    pid_t pid = ::fork();
    if (pid < 0) return {false, "fork failed"};
    if (pid == 0) {
        ::close(fds[0]);
        std::string why = child_detail::enter(setting);
        std::string out;
        if (!why.empty()) {
            out = "N" + why;
        } else {
            try {
                out = "R" + check();
            } catch (const std::exception& e) {
                out = std::string("Rthe check threw: ") + e.what();
            }
        }
        for (size_t at = 0; at < out.size();) {
            ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got.empty())
        return {true, "the child ended without an answer (status " + std::to_string(status) + ")"};
    return {got[0] == 'R', got.substr(1)};
}

}  // namespace zr::test
