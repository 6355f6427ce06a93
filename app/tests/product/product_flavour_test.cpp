// The product flavour, as scripts/build makes it and an install ships it: it trusts no update
// signed with the published test key, and none of the test builds' hooks exists in it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/build_settings.hpp"
#include "platform/credential_store.hpp"
#include "service/service.hpp"
#include "services/agent_slot.hpp"
#include "services/update_check.hpp"
#include "support/update_signer.hpp"

namespace vemto {
namespace {
namespace fs = std::filesystem;
using namespace vemto::testing;

constexpr std::string_view TEST_PUBLIC_KEY =
    "bea1be5ea5f5f9ea723c2eb524f5994fe810cd1c533f4e4de6a2e8ded07baf73";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProductFlavour, RefusesAnUpdateSignedWithTheTestKey) {
    EXPECT_NE(update_signing_key(), parse_update_key(TEST_PUBLIC_KEY));

    auto svc = zr::testing::TestService::start();
    ASSERT_TRUE(svc);
    // A release the test flavour would install: signed with the test key, newer, its digest right.
    std::string installer = "a newer installer";
    nlohmann::json manifest = {{"win",
                                {{"build", APP_BUILD + 1},
                                 {"url", "/downloads/Vemto-Setup.exe"},
                                 {"sha256", sha256_hex(installer)}}}};
    zr::testing::DownloadAnswer env, exe;
    env.body = signed_envelope(manifest.dump());
    exe.body = installer;
    (*svc)->downloads().set("/downloads/latest-envelope.json", env);
    (*svc)->downloads().set("/downloads/Vemto-Setup.exe", exe);

    char tmpl[] = "/tmp/vemto-product-XXXXXX";
    fs::path staging = ::mkdtemp(tmpl);
    UpdateCheckSetup setup = default_update_setup(nullptr);
    setup.origin = (*svc)->http_url();
    setup.staging_dir = staging;
    bool finished = false;
    setup.finish = [&] { finished = true; };
    std::string why = run_update_check(setup);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(finished);
    EXPECT_TRUE(fs::is_empty(staging)) << "something was staged";
    fs::remove_all(staging);
}

TEST(ProductFlavour, ReadsNoTestSettings) {
    ::setenv("VEMTO_TEST_ORIGIN", "http://127.0.0.1:9", 1);
    EXPECT_EQ(service_origin(), VEMTO_SERVICE_ORIGIN);
    ::unsetenv("VEMTO_TEST_ORIGIN");
    // No test hook of any kind: not one of their names is among the program's constants (its
    // debug information may still name what the compiler dropped).
    char tmpl[] = "/tmp/vemto-rodata-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string cmd = std::string("objcopy -O binary --only-section=.rodata '") +
                      VEMTO_PRODUCT_APP_BIN + "' " + tmpl;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string constants = read_file(tmpl);
    fs::remove(tmpl);
    ASSERT_GT(constants.size(), 10000u);
    EXPECT_EQ(constants.find("VEMTO_TEST_"), std::string::npos);
}

TEST(ProductFlavour, HasItsAgentBesideIt) {
    fs::path app = VEMTO_PRODUCT_APP_BIN;
    EXPECT_TRUE(fs::is_regular_file(app.parent_path() / "zr-agent"));
}

}  // namespace
}  // namespace vemto
