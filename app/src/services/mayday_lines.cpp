#include "services/mayday_lines.hpp"

#include <openssl/sha.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "base/build_settings.hpp"
#include "platform/startup_log.hpp"

namespace vemto {
using nlohmann::json;

namespace {

constexpr std::uint64_t APPROVAL_GRACE_MS = 1000;  // an approval may outlive its invite by this
constexpr std::size_t MAX_EMAIL_BYTES = 254;       // RFC 5321's path limit
constexpr std::size_t MAX_DISPLAY_BYTES = 240;     // what the panel's lines are sized for
constexpr std::size_t MAX_ERROR_MESSAGE_BYTES = 512;
constexpr std::size_t MAX_CODE_BYTES = 64;
constexpr std::uint64_t MAX_RETRY_AFTER_S = 86400;  // a day: longer is not a retry hint
constexpr int QR_QUIET_ZONE = 4;                    // modules of light border on every side

constexpr std::string_view JOIN_PATH = "/connect/qr#v=1&t=";

// ---- strict payload reading ----

enum class T { Text, Uint, Bool, Texts, Helper, OptText, OptUint };
using Fields = std::initializer_list<std::pair<std::string_view, T>>;

bool has_type(const json& v, T t);

bool is_record(const json& o, Fields fields) {
    if (!o.is_object()) return false;
    for (const auto& item : o.items())
        if (std::none_of(fields.begin(), fields.end(),
                         [&](const auto& f) { return f.first == item.key(); }))
            return false;
    for (const auto& [name, type] : fields) {
        auto it = o.find(std::string(name));
        if (it == o.end()) {
            if (type == T::OptText || type == T::OptUint) continue;
            return false;
        }
        if (!has_type(*it, type)) return false;
    }
    return true;
}

bool has_type(const json& v, T t) {
    switch (t) {
        case T::Text:
            return v.is_string();
        case T::Uint:
            return v.is_number_unsigned();
        case T::Bool:
            return v.is_boolean();
        case T::Texts:
            return v.is_array() &&
                   std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
        case T::Helper:
            return is_record(v, {{"email", T::Text}, {"verified", T::Bool}});
        case T::OptText:
            return v.is_null() || v.is_string();
        case T::OptUint:
            return v.is_null() || v.is_number_unsigned();
    }
    return false;
}

// The payload as one JSON object with no key given twice at any depth; nothing otherwise.
std::optional<json> parse_payload(std::string_view text, Fields fields) {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        using E = json::parse_event_t;
        if (ev == E::object_start) open.emplace_back();
        if (ev == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        if (ev == E::object_end && !open.empty()) open.pop_back();
        return true;
    };
    json v = json::parse(text.begin(), text.end(), cb, false);
    if (v.is_discarded() || repeated || !is_record(v, fields)) return std::nullopt;
    return v;
}

std::string text_of(const json& o, const char* key) {
    return o.at(key).get<std::string>();
}
std::vector<std::string> texts_of(const json& o, const char* key) {
    return o.at(key).get<std::vector<std::string>>();
}

// ---- small rules ----

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_non_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !is_ascii_space(c); });
}

bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 32 || c == 127; });
}

bool scopes_fit_access(const std::string& access, const std::vector<std::string>& scopes) {
    if (access == "view") return scopes == std::vector<std::string>{"view"};
    if (access == "control") return scopes == std::vector<std::string>{"view", "control"};
    return false;
}

bool is_access(const std::string& access) {
    return access == "view" || access == "control";
}

bool is_helper_email(std::string_view e) {
    return !e.empty() && e.size() <= MAX_EMAIL_BYTES && !is_ascii_space(e.front()) &&
           !is_ascii_space(e.back()) && e.find('@') != std::string_view::npos &&
           !has_control_byte(e);
}

bool is_cancel_code(std::string_view c) {
    return !c.empty() && c.size() <= MAX_CODE_BYTES && std::all_of(c.begin(), c.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || ch == '-';
    });
}

bool is_support_code(std::string_view c) {
    return c.size() == 6 &&
           std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

void clear_invite_display(MaydayState& s) {
    s.code.clear();
    s.join_url.clear();
    s.qr_svg.clear();
    s.expires_at = 0;
}

// The pause and the error line drop approvals but leave a live helper's session on show: the
// session goes on, and its banner, its later end line and rotation's guard all rely on it.
void clear_approvals(MaydayState& s) {
    s.pending_approval.reset();
    s.approval_progress.reset();
}

// ---- the line handlers ----

bool on_revoked(MaydayState& s) {
    clear_mayday_session(s);
    clear_invite_display(s);
    s.last_invite.reset();
    s.running = false;
    s.phase = MaydayPhase::stopped;
    s.message = "Quick Support stopped. The invitation has been revoked.";
    s.rotating = false;
    s.stopping = false;
    s.revocation_confirmed = true;
    s.retired_invite_armed = false;
    s.retired_invite_fingerprint.reset();
    return true;
}

void on_reconnecting(MaydayState& s) {
    if (!s.retired_invite_fingerprint)
        s.retired_invite_fingerprint = join_url_fingerprint(s.join_url);
    clear_mayday_session(s);
    clear_invite_display(s);
    s.last_invite.reset();
    s.phase = MaydayPhase::reconnecting;
    s.message =
        "Connection interrupted \u2014 confirming the invitation before showing it again\u2026";
    s.rotating = false;
}

void on_approval(MaydayState& s, std::string_view payload, std::uint64_t now) {
    if (s.stopping || s.revocation_confirmed) return;
    auto v = parse_payload(payload, {{"requestId", T::Text},
                                     {"approvalNonce", T::Text},
                                     {"stage", T::Text},
                                     {"helper", T::Helper},
                                     {"scopes", T::Texts},
                                     {"expiresAt", T::Uint}});
    if (!v) return pause_mayday_invalid_invitation(s);
    auto stage = asked_stage(text_of(*v, "stage"));
    PendingApproval a;
    a.request_id = text_of(*v, "requestId");
    a.approval_nonce = text_of(*v, "approvalNonce");
    a.stage = stage.value_or(ApprovalStage::view);
    a.helper_email = text_of(v->at("helper"), "email");
    a.helper_verified = v->at("helper").at("verified").get<bool>();
    a.scopes = texts_of(*v, "scopes");
    a.expires_at = v->at("expiresAt").get<std::uint64_t>();
    // The values come from the service through the agent: a request the app refuses is dropped
    // (the agent lets it expire), so no service can pause the invitation with one.
    if (!is_access(s.access) || !is_canonical_uuid(a.request_id) ||
        !is_valid_invite_token(a.approval_nonce) || !stage || !is_helper_email(a.helper_email) ||
        !scopes_fit_access(s.access, a.scopes) || a.expires_at <= now)
        return;

    auto& p = s.approval_progress;
    bool same_progress =
        p && p->request_id == a.request_id && p->approval_nonce == a.approval_nonce;
    if (a.stage == ApprovalStage::view) {
        if (s.join_url.empty()) return;
        if (a.expires_at > saturating_add(s.expires_at, APPROVAL_GRACE_MS)) return;
        if (same_progress && (p->stage != ApprovalStage::view || p->view_approved)) return;
        const auto& q = s.pending_approval;
        if (q && q->request_id == a.request_id && q->approval_nonce == a.approval_nonce &&
            q->stage == ApprovalStage::view)
            return;
        p = ApprovalProgress{a.request_id,
                             a.approval_nonce,
                             a.helper_email,
                             a.helper_verified,
                             a.scopes,
                             ApprovalStage::view,
                             a.expires_at,
                             false,
                             ControlDecision::undecided};
    } else {
        if (!same_progress || p->helper_email != a.helper_email ||
            p->helper_verified != a.helper_verified || p->expires_at != a.expires_at ||
            p->scopes != a.scopes || !p->view_approved ||
            p->control_decision != ControlDecision::undecided ||
            p->stage != ApprovalStage::control || s.access != "control")
            return;
    }
    a.generation = s.generation;
    s.phase =
        a.stage == ApprovalStage::view ? MaydayPhase::approval_view : MaydayPhase::approval_control;
    s.message = a.stage == ApprovalStage::view
                    ? "A signed-in helper is waiting for your permission to view."
                    : "Viewing is approved. Choose separately whether to allow control.";
    s.pending_approval = std::move(a);
}

void on_active(MaydayState& s, std::string_view payload) {
    auto v = parse_payload(payload,
                           {{"session", T::Text}, {"requestId", T::Text}, {"scopes", T::Texts}});
    if (!v) return pause_mayday_invalid_invitation(s);
    std::string session = text_of(*v, "session"), request = text_of(*v, "requestId");
    auto scopes = texts_of(*v, "scopes");
    const auto& p = s.approval_progress;
    if (!p || !is_canonical_uuid(session) || !is_canonical_uuid(request) ||
        request != p->request_id || !p->view_approved || p->stage != ApprovalStage::active)
        return;
    auto granted = p->control_decision == ControlDecision::allowed
                       ? std::vector<std::string>{"view", "control"}
                       : std::vector<std::string>{"view"};
    if (scopes != granted) return;

    s.pending_approval.reset();
    s.retired_invite_fingerprint = join_url_fingerprint(s.join_url);
    s.retired_invite_armed = s.retired_invite_fingerprint.has_value();
    clear_invite_display(s);
    s.last_invite.reset();
    s.active_session = session;
    s.active_request_id = request;
    s.active_helper = p->helper_email;
    s.active_helper_verified = p->helper_verified;
    s.active_scopes = scopes;
    s.approval_progress.reset();
    s.phase = MaydayPhase::active;
    bool control = std::ranges::find(s.active_scopes, "control") != s.active_scopes.end();
    s.message = s.active_helper + (control ? " is viewing and can control this PC."
                                           : " is viewing this PC (view only).");
}

void on_cancelled(MaydayState& s, std::string_view payload) {
    auto v = parse_payload(payload, {{"requestId", T::Text},
                                     {"approvalNonce", T::Text},
                                     {"code", T::Text},
                                     {"reason", T::Text}});
    if (!v) return pause_mayday_invalid_invitation(s);
    std::string request = text_of(*v, "requestId"), nonce = text_of(*v, "approvalNonce");
    std::string reason = text_of(*v, "reason");
    if (!is_canonical_uuid(request) || !is_valid_invite_token(nonce) ||
        !is_cancel_code(text_of(*v, "code")) || !is_display_text(reason))
        return pause_mayday_invalid_invitation(s);
    const auto& p = s.approval_progress;
    if (!p || p->request_id != request || p->approval_nonce != nonce) return;
    clear_approvals(s);
    s.phase = MaydayPhase::ready;
    s.message = has_non_space(reason) ? reason + " \u2014 invite still ready."
                                      : "Invite ready for another helper.";
}

void on_ended(MaydayState& s, std::string_view payload) {
    auto v = parse_payload(payload, {{"session", T::Text}, {"reason", T::Text}});
    if (!v) return pause_mayday_invalid_invitation(s);
    std::string session = text_of(*v, "session"), reason = text_of(*v, "reason");
    if (!is_canonical_uuid(session) || !is_display_text(reason))
        return pause_mayday_invalid_invitation(s);
    if (!s.active_session || *s.active_session != session) return;
    s.active_session.reset();
    s.active_request_id.reset();
    s.active_helper.clear();
    s.active_helper_verified = false;
    s.active_scopes.clear();
    s.phase = MaydayPhase::waiting;
    s.message = has_non_space(reason) ? reason : "Support session ended.";
}

void on_invite(MaydayState& s, std::string_view payload, std::uint64_t now) {
    if (s.stopping || s.revocation_confirmed) return;
    auto v = parse_payload(
        payload,
        {{"code", T::Text}, {"joinUrl", T::Text}, {"expiresAt", T::Uint}, {"scopes", T::Texts}});
    if (!v) return pause_mayday_invalid_invitation(s);
    MaydayInvite invite{text_of(*v, "code"), text_of(*v, "joinUrl"), "",
                        v->at("expiresAt").get<std::uint64_t>()};
    if (!is_access(s.access) || !scopes_fit_access(s.access, texts_of(*v, "scopes")) ||
        !is_support_code(invite.code) || invite.expires_at <= now ||
        !is_valid_join_url(invite.join_url))
        return pause_mayday_invalid_invitation(s);
    auto svg = mayday_qr_svg(invite.join_url);
    if (!svg) return pause_mayday_invalid_invitation(s);
    invite.qr_svg = std::move(*svg);
    if (s.retired_invite_armed &&
        (!s.retired_invite_fingerprint ||
         s.retired_invite_fingerprint == join_url_fingerprint(invite.join_url)))
        return;
    if (!s.join_url.empty() && s.join_url != invite.join_url) clear_mayday_session(s);
    s.running = true;
    s.revocation_confirmed = false;
    apply_mayday_invite(s, invite);
}

void on_error(MaydayState& s, std::string_view payload) {
    auto v = parse_payload(payload, {{"message", T::Text},
                                     {"code", T::OptText},
                                     {"retryAfter", T::OptUint},
                                     {"inviteActive", T::Bool}});
    if (!v) return pause_mayday_invalid_invitation(s);
    std::string message = text_of(*v, "message");
    std::optional<std::string> code;
    if (auto it = v->find("code"); it != v->end() && it->is_string()) code = it->get<std::string>();
    std::optional<std::uint64_t> retry;
    if (auto it = v->find("retryAfter"); it != v->end() && !it->is_null())
        retry = it->get<std::uint64_t>();
    if (message.empty() || message.size() > MAX_ERROR_MESSAGE_BYTES ||
        (code && code->size() > MAX_CODE_BYTES) || (retry && *retry > MAX_RETRY_AFTER_S))
        return pause_mayday_invalid_invitation(s);
    bool restore = s.rotating && v->at("inviteActive").get<bool>() && code == "mayday-limit";
    clear_invite_display(s);
    clear_approvals(s);
    if (restore) {
        if (s.last_invite) apply_mayday_invite(s, MaydayInvite(*s.last_invite));
        s.phase = MaydayPhase::ready;
    } else {
        s.last_invite.reset();
        s.phase = MaydayPhase::error;
    }
    s.message = std::move(message);
    s.rotating = false;
}

json approval_json(const PendingApproval& a) {
    return json{{"approvalNonce", a.approval_nonce},
                {"expiresAt", a.expires_at},
                {"generation", a.generation},
                {"helperEmail", visible_text(a.helper_email)},
                {"helperVerified", a.helper_verified},
                {"requestId", a.request_id},
                {"scopes", a.scopes},
                {"stage", to_text(a.stage)}};
}

}  // namespace

std::string_view to_text(MaydayPhase phase) {
    switch (phase) {
        case MaydayPhase::none:
            return "";
        case MaydayPhase::starting:
            return "starting";
        case MaydayPhase::ready:
            return "ready";
        case MaydayPhase::approval_view:
            return "approval-view";
        case MaydayPhase::approval_control:
            return "approval-control";
        case MaydayPhase::approved_view:
            return "approved-view";
        case MaydayPhase::approved_control:
            return "approved-control";
        case MaydayPhase::active:
            return "active";
        case MaydayPhase::waiting:
            return "waiting";
        case MaydayPhase::reconnecting:
            return "reconnecting";
        case MaydayPhase::rotating:
            return "rotating";
        case MaydayPhase::stopping:
            return "stopping";
        case MaydayPhase::stopped:
            return "stopped";
        case MaydayPhase::error:
            return "error";
    }
    return "";
}

std::string_view to_text(ApprovalStage stage) {
    switch (stage) {
        case ApprovalStage::view:
            return "view";
        case ApprovalStage::control:
            return "control";
        case ApprovalStage::active:
            return "active";
    }
    return "";
}

std::optional<ApprovalStage> asked_stage(std::string_view text) {
    if (text == "view") return ApprovalStage::view;
    if (text == "control") return ApprovalStage::control;
    return std::nullopt;
}

bool mayday_bridge_line(MaydayState& s, std::string_view line, std::uint64_t now) {
    if (line == "ZR_MAYDAY_REVOKED") return on_revoked(s);
    if (line == "ZR_MAYDAY_RECONNECTING") {
        on_reconnecting(s);
        return false;
    }
    auto payload = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ')
            return std::nullopt;
        return line.substr(name.size() + 1);
    };
    if (auto p = payload("ZR_MAYDAY_APPROVAL"))
        on_approval(s, *p, now);
    else if (auto p = payload("ZR_MAYDAY_ACTIVE"))
        on_active(s, *p);
    else if (auto p = payload("ZR_MAYDAY_CANCELLED"))
        on_cancelled(s, *p);
    else if (auto p = payload("ZR_MAYDAY_ENDED"))
        on_ended(s, *p);
    else if (auto p = payload("ZR_MAYDAY_INVITE"))
        on_invite(s, *p, now);
    else if (auto p = payload("ZR_MAYDAY_ERROR"))
        on_error(s, *p);
    return false;
}

bool mayday_bridge_line(MaydayState& s, std::string_view line) {
    return mayday_bridge_line(s, line, unix_millis_now());
}

void pause_mayday_invalid_invitation(MaydayState& s) {
    clear_approvals(s);
    clear_invite_display(s);
    s.last_invite.reset();
    s.phase = MaydayPhase::error;
    s.message = PAUSED_INVALID_INVITATION;
    s.rotating = false;
}

void apply_mayday_invite(MaydayState& s, const MaydayInvite& invite) {
    s.code = invite.code;
    s.join_url = invite.join_url;
    s.qr_svg = invite.qr_svg;
    s.expires_at = invite.expires_at;
    s.last_invite = invite;
    s.phase = MaydayPhase::ready;
    s.message = "Ready \u2014 your helper can scan this QR code.";
    s.rotating = false;
    s.stopping = false;
    s.retired_invite_armed = false;
    s.retired_invite_fingerprint.reset();
}

void clear_mayday_session(MaydayState& s) {
    clear_approvals(s);
    s.active_session.reset();
    s.active_request_id.reset();
    s.active_helper.clear();
    s.active_helper_verified = false;
    s.active_scopes.clear();
}

void set_mayday_error(MaydayState& s, const std::string& text) {
    clear_invite_display(s);
    s.last_invite.reset();
    s.phase = MaydayPhase::error;
    s.message = text;
    s.rotating = false;
    s.stopping = false;
}

bool is_valid_invite_token(std::string_view t) {
    static constexpr std::string_view LAST = "AEIMQUYcgkosw048";
    auto ok = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
    return t.size() == 43 && std::all_of(t.begin(), t.end(), ok) &&
           LAST.find(t.back()) != std::string_view::npos;
}

bool is_valid_join_url(std::string_view text) {
    std::string prefix = service_origin() + std::string(JOIN_PATH);
    return text.starts_with(prefix) && is_valid_invite_token(text.substr(prefix.size()));
}

std::optional<Fingerprint> join_url_fingerprint(std::string_view text) {
    if (!is_valid_join_url(text)) return std::nullopt;
    Fingerprint f{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), f.data());
    return f;
}

bool is_canonical_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = t[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_display_text(std::string_view t) {
    return t.size() <= MAX_DISPLAY_BYTES && !has_control_byte(t);
}

std::optional<std::string> mayday_qr_svg(std::string_view join_url) {
    std::string data(join_url);
    if (data.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1), &QRcode_free);
    if (!qr || qr->width <= 0) return std::nullopt;
    int n = qr->width;
    std::string size = std::to_string(n + 2 * QR_QUIET_ZONE);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " +
                      size +
                      "\" role=\"img\" aria-label=\"MAYDAY support invite QR code\" "
                      "shape-rendering=\"crispEdges\"><path fill=\"#fff\" d=\"M0 0h" +
                      size + "v" + size + "H0z\"/><path fill=\"#111\" d=\"";
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (qr->data[y * n + x] & 1)
                svg += "M" + std::to_string(x + QR_QUIET_ZONE) + " " +
                       std::to_string(y + QR_QUIET_ZONE) + "h1v1h-1z";
    svg += "\"/></svg>";
    return svg;
}

namespace {

// Code points shown by name: C1 controls, bidi marks, embeddings, overrides and isolates,
// zero-width and other invisible format characters, fillers, variation selectors and tags.
bool is_hidden_code_point(char32_t c) {
    struct Range {
        char32_t from, to;
    };
    static constexpr Range HIDDEN[] = {
        {0x0080, 0x009f},   {0x00ad, 0x00ad}, {0x034f, 0x034f}, {0x061c, 0x061c},
        {0x115f, 0x1160},   {0x17b4, 0x17b5}, {0x180b, 0x180f}, {0x200b, 0x200f},
        {0x2028, 0x202e},   {0x2060, 0x206f}, {0x3164, 0x3164}, {0xfe00, 0xfe0f},
        {0xfeff, 0xfeff},   {0xffa0, 0xffa0}, {0xfff9, 0xfffb}, {0x1d173, 0x1d17a},
        {0xe0000, 0xe0fff},
    };
    return std::any_of(std::begin(HIDDEN), std::end(HIDDEN),
                       [c](const Range& r) { return c >= r.from && c <= r.to; });
}

}  // namespace

std::string visible_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        if (len == 1 || i + len > text.size()) {
            out += text[i++];
            continue;
        }
        char32_t c = b & (0xff >> (len + 1));
        bool well_formed = true;
        for (std::size_t k = 1; k < len; ++k) {
            auto cont = static_cast<unsigned char>(text[i + k]);
            well_formed &= (cont & 0xc0) == 0x80;
            c = (c << 6) | (cont & 0x3f);
        }
        if (well_formed && is_hidden_code_point(c)) {
            char name[16];
            std::snprintf(name, sizeof name, "[U+%04X]", static_cast<unsigned>(c));
            out += name;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

MaydayState clone_mayday_state(const MaydayState& s) {
    return s;
}

json write_mayday_status(const MaydayState& s) {
    return json{
        {"access", s.access},
        {"activeHelper", visible_text(s.active_helper)},
        {"activeHelperVerified", s.active_helper_verified},
        {"activeScopes", s.active_scopes},
        {"code", s.code},
        {"expiresAt", s.expires_at},
        {"joinUrl", s.join_url},
        {"message", visible_text(s.message)},
        {"pendingApproval", s.pending_approval ? approval_json(*s.pending_approval) : json()},
        {"phase", to_text(s.phase)},
        {"qrSvg", s.qr_svg},
        {"rotating", s.rotating},
        {"running", s.running},
        {"stopping", s.stopping}};
}

}  // namespace vemto
