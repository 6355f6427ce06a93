#include "webrtc/gst_support.hpp"

#include <mutex>
#include <string_view>

#include "core/logging.hpp"

namespace zr::webrtc::detail {
namespace {

struct CategoryTarget {
    const char* pattern;  // GStreamer debug category glob
    const char* target;   // our log target
};

// First match wins: the specific components before the catch-all of webrtcbin.
constexpr CategoryTarget CATEGORY_TARGETS[] = {
    {"webrtcnice*", "webrtc::ice"},  {"webrtcice*", "webrtc::ice"},
    {"nice*", "webrtc::ice"},        {"dtls*", "webrtc::dtls"},
    {"webrtcsctp*", "webrtc::sctp"}, {"sctp*", "webrtc::sctp"},
    {"srtp*", "webrtc"},             {"rtpsession", "webrtc::rtp_feedback"},
    {"rtprtx*", "webrtc::rtp_feedback"}, {"rtpbin", "webrtc"},
    {"webrtc*", "webrtc"},
};

const char* target_of(const char* category, std::string_view message) {
    for (const auto& c : CATEGORY_TARGETS) {
        if (g_pattern_match_simple(c.pattern, category)) {
            std::string_view t = c.target;
            if (t == "webrtc::ice" &&
                (message.find("mDNS") != std::string_view::npos || message.find(".local") != std::string_view::npos))
                return "webrtc::mdns";
            return c.target;
        }
    }
    return nullptr;
}

zr::log::Level level_of(GstDebugLevel l) {
    switch (l) {
        case GST_LEVEL_ERROR: return zr::log::Level::error;
        case GST_LEVEL_WARNING: return zr::log::Level::warn;
        case GST_LEVEL_FIXME:
        case GST_LEVEL_INFO: return zr::log::Level::info;
        case GST_LEVEL_DEBUG: return zr::log::Level::debug;
        default: return zr::log::Level::trace;
    }
}

GstDebugLevel gst_level_of(zr::log::Level l) {
    switch (l) {
        case zr::log::Level::error: return GST_LEVEL_ERROR;
        case zr::log::Level::warn: return GST_LEVEL_WARNING;
        case zr::log::Level::info: return GST_LEVEL_INFO;
        case zr::log::Level::debug: return GST_LEVEL_DEBUG;
        case zr::log::Level::trace: return GST_LEVEL_LOG;
    }
    return GST_LEVEL_NONE;
}

void log_bridge(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                GObject* object, GstDebugMessage* message, gpointer) {
    const char* text = gst_debug_message_get(message);
    if (!text) return;
    const char* target = target_of(gst_debug_category_get_name(category), text);
    if (!target) return;
    auto ours = level_of(level);
    if (!zr::log::enabled(target, ours)) return;
    if (object && GST_IS_OBJECT(object) && GST_OBJECT_NAME(object))
        zr::log::emit(target, ours, fmt::format("{}: {}", GST_OBJECT_NAME(object), text));
    else
        zr::log::emit(target, ours, text);
}

void glib_log_bridge(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    auto ours = (level & G_LOG_LEVEL_ERROR) || (level & G_LOG_LEVEL_CRITICAL) ? zr::log::Level::error
                : (level & G_LOG_LEVEL_WARNING)                             ? zr::log::Level::warn
                : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))        ? zr::log::Level::info
                                                                            : zr::log::Level::trace;
    if (zr::log::enabled("webrtc::ice", ours)) zr::log::emit("webrtc::ice", ours, message ? message : "");
}

// The most detailed level our filter lets through for `target`, as a GStreamer threshold.
GstDebugLevel threshold_for(const char* target) {
    using L = zr::log::Level;
    for (L l : {L::trace, L::debug, L::info, L::warn, L::error})
        if (zr::log::enabled(target, l)) return gst_level_of(l);
    return GST_LEVEL_NONE;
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
        gst_debug_set_default_threshold(GST_LEVEL_NONE);
        // Reverse order: gst applies the later pattern last, so the catch-all goes first.
        for (auto it = std::rbegin(CATEGORY_TARGETS); it != std::rend(CATEGORY_TARGETS); ++it)
            gst_debug_set_threshold_for_name(it->pattern, threshold_for(it->target));
        g_log_set_handler("libnice", GLogLevelFlags(G_LOG_LEVEL_MASK), glib_log_bridge, nullptr);
        for (const char* plugin : {"webrtc", "nice", "dtls", "srtp", "sctp", "rtpmanager", "app"}) {
            GstPlugin* p = gst_registry_find_plugin(gst_registry_get(), plugin);
            if (!p) {
                g_init_result =
                    fail(fmt::format("GStreamer plugin \"{}\" is missing", plugin));
                return;
            }
            gst_object_unref(p);
        }
    });
    return g_init_result;
}

}  // namespace zr::webrtc::detail
