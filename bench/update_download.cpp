// Peak memory of the app's update check while it downloads an installer: the windowless update
// host (the app's watcher and check) against the stand-in service, once with a small installer
// and once with one of 512 MiB (UPDATE_BENCH_MIB overrides), each a signed release that is
// started at the end. The host's peak resident size comes from wait4; it must not grow with
// the file.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/build_settings.hpp"
#include "service/service.hpp"
#include "services/update_verify.hpp"
#include "support/update_signer.hpp"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// SHA-256 of `body` followed by zeros up to `size`, fed in 1 MiB chunks.
std::string padded_sha256(const std::string& body, std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, body.data(), body.size());
    std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = size - body.size(); left > 0;) {
        auto n = std::min<std::uint64_t>(left, zeros.size());
        EVP_DigestUpdate(ctx, zeros.data(), n);
        left -= n;
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return vemto::lower_hex(md, len);
}

struct Figure {
    int status;
    long peak_kib;
    double seconds;
};

Figure run_host(const std::string& origin, const fs::path& root) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VEMTO_TEST_ORIGIN", origin.c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("FAKE_AGENT_SCRIPT", "print ZR_UPDATE_NOW\nexit 0", 1);
        setenv("VEMTO_TEST_INSTALLER_MARKER", (root / "ran").c_str(), 1);
        execl(VEMTO_UPDATE_HOST_BIN, VEMTO_UPDATE_HOST_BIN, VEMTO_FAKE_AGENT_BIN, nullptr);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss, s};
}

}  // namespace

int main() {
    std::uint64_t mib = 512;
    if (const char* m = std::getenv("UPDATE_BENCH_MIB")) mib = std::strtoull(m, nullptr, 10);
    auto service = zr::testing::TestService::start();
    if (!service) return 1;
    char tmpl[] = "/tmp/vemto-update-bench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    std::ifstream in(VEMTO_TEST_INSTALLER_BIN, std::ios::binary);
    std::string installer(std::istreambuf_iterator<char>(in), {});
    for (std::uint64_t size : {std::uint64_t(installer.size()), mib << 20}) {
        nlohmann::json manifest = {{"win",
                                    {{"build", vemto::APP_BUILD + 1},
                                     {"url", "/downloads/Vemto-Setup.exe"},
                                     {"sha256", padded_sha256(installer, size)}}}};
        zr::testing::DownloadAnswer env, inst;
        env.body = vemto::testing::signed_envelope(manifest.dump());
        inst.body = installer;
        inst.pad_to = size;
        (*service)->downloads().set("/downloads/latest-envelope.json", env);
        (*service)->downloads().set("/downloads/Vemto-Setup.exe", inst);
        auto f = run_host((*service)->http_url(), root);
        std::printf("installer %8.1f MiB: app exit %d, peak resident %6ld KiB, %.2f s\n",
                    double(size) / (1 << 20), f.status, f.peak_kib, f.seconds);
    }
    fs::remove_all(root);
    return 0;
}
