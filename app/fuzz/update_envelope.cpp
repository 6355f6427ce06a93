// The self-update's readers of what the service publishes: the envelope, its base64 fields, the
// signature check, the manifest and the judging of the release it names. Nothing may crash,
// and a download URL that is accepted always lies below the origin's "/downloads/".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/build_settings.hpp"
#include "services/update_verify.hpp"

namespace {
constexpr std::string_view ORIGIN = "https://vemto.example";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto env = vemto::read_envelope(text)) {
        (void)vemto::decode_update_base64(env->payload);
        (void)vemto::verify_envelope(*env, *vemto::update_signing_key());
    }
    if (auto win = vemto::read_manifest(text)) {
        if (auto plan = vemto::judge_release(*win, vemto::APP_BUILD, ORIGIN)) {
            if (plan->digest.size() != 64) std::abort();
            if (!vemto::is_server_origin(plan->url, ORIGIN)) std::abort();
        }
        if (auto url = vemto::resolve_download_url(win->url, ORIGIN))
            if (!url->starts_with(std::string(ORIGIN) + "/downloads/")) std::abort();
    }
    return 0;
}
