#pragma once
// A private home (HOME, APPDATA, XDG_CONFIG_HOME, TMPDIR) with helpers to lay out small trees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace zr::test {

// The hex digest `sha256sum` prints for a file: the reference the transfers are checked against.
inline std::string sha256sum(const std::filesystem::path& p) {
    std::string cmd = "sha256sum '" + p.string() + "'";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    char buf[65] = {};
    size_t n = std::fread(buf, 1, 64, f);
    ::pclose(f);
    return std::string(buf, n);
}

// A temporary folder under `base`, removed with everything in it.
class ScopedDir {
  public:
    explicit ScopedDir(const std::filesystem::path& base) {
        std::string t = (base / "zr-files.XXXXXX").string();
        if (::mkdtemp(t.data())) path_ = t;
    }
    ~ScopedDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // A tmpfs folder when the machine has one (/dev/shm), else the temporary folder.
    static std::filesystem::path on_tmpfs() {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
        return std::filesystem::temp_directory_path();
    }

  private:
    std::filesystem::path path_;
};

class FilesHome {
  public:
    FilesHome() {
        std::filesystem::create_directories(home.home());
        std::filesystem::create_directories(home.tmp());
        for (auto& [k, v] : home.env()) env.set(k, v);
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("ZR_MAX_UPLOAD_BYTES", std::nullopt);
    }
    std::filesystem::path dir() const { return home.home(); }

    // Writes a file with the given bytes, creating its folders.
    std::filesystem::path file(const std::filesystem::path& rel,
                               const std::string& bytes = "x") const {
        auto p = dir() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path folder(const std::filesystem::path& rel) const {
        auto p = dir() / rel;
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path link(const std::filesystem::path& rel,
                               const std::filesystem::path& target) const {
        auto p = dir() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TestHome home;
    EnvGuard env;
};

}  // namespace zr::test
