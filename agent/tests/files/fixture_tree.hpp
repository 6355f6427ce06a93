#pragma once
// A private home (HOME, APPDATA, XDG_CONFIG_HOME, TMPDIR) with helpers to lay out small trees.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/env_guard.hpp"
#include "e2e/harness.hpp"

namespace zr::test {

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
