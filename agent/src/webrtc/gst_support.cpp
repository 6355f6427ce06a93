#include "webrtc/gst_support.hpp"

#include <mutex>
#include <string_view>

#include "util/logging.hpp"

namespace zr::webrtc::detail {
namespace {

// Most detailed GStreamer level worth producing: the most detailed one our filter lets through
// for any of the stack's targets. The bridge then filters per target.
GstDebugLevel stack_threshold() {
    using L = zr::log::Level;
    static const char* const TARGETS[] = {
        "webrtc",       "webrtc::ice",  "webrtc::mdns",         "webrtc::dtls",
        "webrtc::sctp", "webrtc::turn", "webrtc::rtp_feedback", "gst"};
    int most = 0;
    for (const char* t : TARGETS)
        if (auto l = zr::log::active_filter().max_level(t)) most = std::max(most, int(*l));
    switch (most) {
        case int(L::error):
            return GST_LEVEL_ERROR;
        case int(L::warn):
            return GST_LEVEL_WARNING;
        case int(L::info):
            return GST_LEVEL_INFO;
        case int(L::debug):
            return GST_LEVEL_DEBUG;
        case int(L::trace):
            return GST_LEVEL_LOG;
        default:
            return GST_LEVEL_NONE;
    }
}

void log_bridge(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                GObject* object, GstDebugMessage* message, gpointer) {
    auto ours = zr::log::level_from_gst(int(level));
    if (!ours) return;
    std::string target = zr::log::gst_category_target(gst_debug_category_get_name(category));
    if (!zr::log::enabled(target, *ours)) return;
    const char* text = gst_debug_message_get(message);
    if (!text) return;
    if (object && GST_IS_OBJECT(object) && GST_OBJECT_NAME(object))
        zr::log::emit(target, *ours, fmt::format("{}: {}", GST_OBJECT_NAME(object), text));
    else
        zr::log::emit(target, *ours, text);
}

void glib_log_bridge(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    auto ours = (level & G_LOG_LEVEL_ERROR) || (level & G_LOG_LEVEL_CRITICAL)
                    ? zr::log::Level::error
                : (level & G_LOG_LEVEL_WARNING)                      ? zr::log::Level::warn
                : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? zr::log::Level::info
                                                                     : zr::log::Level::trace;
    if (zr::log::enabled("webrtc::ice", ours))
        zr::log::emit("webrtc::ice", ours, message ? message : "");
}

std::once_flag g_init_once;
Result<void> g_init_result;

}  // namespace

std::string take_gerror(GError* err) {
    if (!err) return "unknown error";
    std::string s = err->message ? err->message : "unknown error";
    g_error_free(err);
    return s;
}

Result<void> ensure_gstreamer() {
    std::call_once(g_init_once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            g_init_result = fail(Error(take_gerror(err)).context("GStreamer failed to start"));
            return;
        }
        // Our logger replaces the stack's stderr output; the filter decides per component.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(log_bridge, nullptr, nullptr);
        gst_debug_set_active(TRUE);
        gst_debug_set_default_threshold(stack_threshold());
        g_log_set_handler("libnice", GLogLevelFlags(G_LOG_LEVEL_MASK), glib_log_bridge, nullptr);
        for (const char* plugin : {"webrtc", "nice", "dtls", "srtp", "sctp", "rtpmanager", "app"}) {
            GstPlugin* p = gst_registry_find_plugin(gst_registry_get(), plugin);
            if (!p) {
                g_init_result = fail(fmt::format("GStreamer plugin \"{}\" is missing", plugin));
                return;
            }
            gst_object_unref(p);
        }
    });
    return g_init_result;
}

}  // namespace zr::webrtc::detail
