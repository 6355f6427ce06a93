#include "webrtc/data_channel.hpp"

#include "util/logging.hpp"
#include "webrtc/gst_impl.hpp"

namespace zr::webrtc {
namespace asio = boost::asio;
using detail::connect_weak;
using detail::lock_weak;

namespace {
constexpr const char* LOG = "webrtc::datachannel";

void cb_open(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d)) s->on_gst_open();
}
void cb_close(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d)) s->on_gst_close();
}
void cb_error(GstWebRTCDataChannel*, GError* err, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d))
        s->on_gst_error(err && err->message ? err->message : "data channel error");
}
void cb_string(GstWebRTCDataChannel*, gchar* str, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d)) {
        std::string_view v = str ? std::string_view(str) : std::string_view();
        s->on_gst_message({std::vector<uint8_t>(v.begin(), v.end()), true});
    }
}
void cb_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d)) {
        gsize n = 0;
        auto* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
        s->on_gst_message({p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(), false});
    }
}
void cb_low(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = lock_weak<DataChannel::Impl>(d)) s->on_gst_low();
}

ChannelState from_gst(GstWebRTCDataChannelState s) {
    switch (s) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
            return ChannelState::open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
            return ChannelState::closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
            return ChannelState::closed;
        default:
            return ChannelState::connecting;
    }
}
}  // namespace

DataChannel::Impl::Impl(GstWebRTCDataChannel* c, std::string l, Strand s, std::string name,
                        MessageLimit m)
    : ch(c),
      label(std::move(l)),
      strand(std::move(s)),
      log_name(std::move(name)),
      limit(std::move(m)) {}

DataChannel::Impl::~Impl() {
    // Signal handlers hold weak handles only; they go with the channel object.
    if (ch) gst_object_unref(ch);
}

void DataChannel::Impl::attach() {
    auto self = shared_from_this();
    connect_weak(ch, "on-open", G_CALLBACK(cb_open), self);
    connect_weak(ch, "on-close", G_CALLBACK(cb_close), self);
    connect_weak(ch, "on-error", G_CALLBACK(cb_error), self);
    connect_weak(ch, "on-message-string", G_CALLBACK(cb_string), self);
    connect_weak(ch, "on-message-data", G_CALLBACK(cb_data), self);
    connect_weak(ch, "on-buffered-amount-low", G_CALLBACK(cb_low), self);
    GstWebRTCDataChannelState st;
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) on_gst_open();
}

void DataChannel::Impl::on_gst_open() {
    std::lock_guard lk(mu);
    if (open_seen || close_seen) return;
    open_seen = true;
    ZR_DEBUG(LOG, "{}: channel \"{}\" open", log_name, label);
    if (open_cb && !open_fired) {
        open_fired = true;
        asio::post(strand, open_cb);
    }
}

void DataChannel::Impl::on_gst_close() {
    std::function<void()> cb;
    {
        std::lock_guard lk(mu);
        if (close_seen) return;
        close_seen = true;
        closed = true;
        ZR_DEBUG(LOG, "{}: channel \"{}\" closed", log_name, label);
        if (close_cb && !close_fired) {
            close_fired = true;
            cb = close_cb;
        }
        // Handlers often hold the channel: drop them once the channel is done.
        auto drop = [self = shared_from_this()] {
            std::lock_guard lk(self->mu);
            self->open_cb = nullptr;
            self->message_cb = nullptr;
            self->error_cb = nullptr;
            self->low_cb = nullptr;
            if (self->close_fired) self->close_cb = nullptr;
        };
        if (cb) asio::post(strand, std::move(cb));
        asio::post(strand, std::move(drop));
    }
    close_cv.notify_all();
}

void DataChannel::Impl::peer_closed() {
    on_gst_close();
}

bool DataChannel::Impl::begin_close() {
    {
        std::lock_guard lk(mu);
        if (close_seen) return false;
    }
    GstWebRTCDataChannelState st;
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && st != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
        return false;
    // The stack may report the close on this thread, before the call returns.
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(ch);
    return true;
}

void DataChannel::Impl::wait_closed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    close_cv.wait_until(lk, deadline, [this] { return close_seen; });
}

bool DataChannel::Impl::close_reported() {
    std::lock_guard lk(mu);
    return close_seen;
}

void DataChannel::Impl::on_gst_error(std::string text) {
    ZR_DEBUG(LOG, "{}: channel \"{}\" error: {}", log_name, label, text);
    std::lock_guard lk(mu);
    if (error_cb) asio::post(strand, [cb = error_cb, text = std::move(text)] { cb(Error(text)); });
}

void DataChannel::Impl::on_gst_message(DataChannelMessage m) {
    std::lock_guard lk(mu);
    if (close_seen) return;
    if (message_cb)
        asio::post(strand, [cb = message_cb, m = std::move(m)]() mutable { cb(std::move(m)); });
    else
        pending.push_back(std::move(m));
}

void DataChannel::Impl::on_gst_low() {
    std::lock_guard lk(mu);
    if (low_cb) asio::post(strand, low_cb);
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
    return impl_->label;
}

ChannelState DataChannel::ready_state() const {
    if (impl_->closed) return ChannelState::closed;
    GstWebRTCDataChannelState st;
    g_object_get(impl_->ch, "ready-state", &st, nullptr);
    return from_gst(st);
}

size_t DataChannel::max_message_size() const {
    return impl_->limit->load();
}

namespace {
Result<void> sendable(const DataChannel& ch, size_t size) {
    if (ch.ready_state() != ChannelState::open)
        return fail(fmt::format("data channel \"{}\" is not open", ch.label()));
    if (size > ch.max_message_size())
        return fail(fmt::format("message of {} bytes exceeds the peer's {} byte limit", size,
                                ch.max_message_size()));
    return {};
}
}  // namespace

Result<void> DataChannel::send_text(std::string_view text) {
    if (auto ok = sendable(*this, text.size()); !ok) return ok;
    std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(impl_->ch, copy.c_str(), &err))
        return fail(detail::take_gerror(err));
    return {};
}

Result<void> DataChannel::send_binary(std::span<const uint8_t> data) {
    if (auto ok = sendable(*this, data.size()); !ok) return ok;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->ch, bytes, &err);
    g_bytes_unref(bytes);
    if (!ok) return fail(detail::take_gerror(err));
    return {};
}

uint64_t DataChannel::buffered_amount() const {
    guint64 n = 0;
    g_object_get(impl_->ch, "buffered-amount", &n, nullptr);
    return n;
}

void DataChannel::set_buffered_amount_low_threshold(uint64_t bytes) {
    g_object_set(impl_->ch, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

void DataChannel::on_open(std::function<void()> f) {
    std::lock_guard lk(impl_->mu);
    impl_->open_cb = std::move(f);
    if (impl_->open_seen && !impl_->open_fired && impl_->open_cb) {
        impl_->open_fired = true;
        asio::post(impl_->strand, impl_->open_cb);
    }
}

void DataChannel::on_message(std::function<void(DataChannelMessage)> f) {
    std::lock_guard lk(impl_->mu);
    impl_->message_cb = std::move(f);
    if (!impl_->message_cb) return;
    while (!impl_->pending.empty()) {
        asio::post(impl_->strand,
                   [cb = impl_->message_cb, m = std::move(impl_->pending.front())]() mutable {
                       cb(std::move(m));
                   });
        impl_->pending.pop_front();
    }
}

void DataChannel::on_close(std::function<void()> f) {
    std::lock_guard lk(impl_->mu);
    impl_->close_cb = std::move(f);
    if (impl_->close_seen && !impl_->close_fired && impl_->close_cb) {
        impl_->close_fired = true;
        asio::post(impl_->strand, std::move(impl_->close_cb));
        impl_->close_cb = nullptr;
    }
}

void DataChannel::on_error(std::function<void(Error)> f) {
    std::lock_guard lk(impl_->mu);
    impl_->error_cb = std::move(f);
}

void DataChannel::on_buffered_amount_low(std::function<void()> f) {
    std::lock_guard lk(impl_->mu);
    impl_->low_cb = std::move(f);
}

void DataChannel::close() {
    if (impl_->closed) return;
    gst_webrtc_data_channel_close(impl_->ch);
}

}  // namespace zr::webrtc
