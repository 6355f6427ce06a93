#include "files/files_channel.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "files/file_ops.hpp"
#include "files/listing.hpp"
#include "files/temp_archives.hpp"
#include "files/upload_store.hpp"
#include "session/session_hooks.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"

namespace zr::files {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent::files";

class DataChannelSink final : public FilesSink {
  public:
    explicit DataChannelSink(std::weak_ptr<webrtc::DataChannel> ch) : ch_(std::move(ch)) {}
    Result<void> send_text(std::string_view text) override {
        auto ch = ch_.lock();
        if (!ch) return fail("the files channel is gone");
        return ch->send_text(text);
    }
    Result<void> send_binary(std::span<const uint8_t> bytes) override {
        auto ch = ch_.lock();
        if (!ch) return fail("the files channel is gone");
        return ch->send_binary(bytes);
    }
    uint64_t buffered_amount() const override {
        auto ch = ch_.lock();
        return ch ? ch->buffered_amount() : 0;
    }
    bool closed() const override {
        auto ch = ch_.lock();
        if (!ch) return true;
        auto s = ch->ready_state();
        return s == webrtc::ChannelState::closing || s == webrtc::ChannelState::closed;
    }
    size_t max_message_size() const override {
        auto ch = ch_.lock();
        return ch ? ch->max_message_size() : webrtc::DEFAULT_REMOTE_MAX_MESSAGE_SIZE;
    }

  private:
    std::weak_ptr<webrtc::DataChannel> ch_;
};

std::string text_key(const json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& m, const char* key) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

uint64_t unsigned_key(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

// A reply that does not go is logged; one too large for the viewer is answered with its error.
void send_text(FilesChannelState& s, const json& v, const std::string& text) {
    auto sent = s.sink->send_text(text);
    if (sent) return;
    const auto t = v.value("t", std::string());
    if (s.sink->closed()) {
        ZR_DEBUG(LOG, "session {}: {} reply not sent: the channel is closed", s.short_id, t);
        return;
    }
    ZR_WARN(LOG, "session {}: {} reply of {} bytes not sent: {}", s.short_id, t, text.size(),
            sent.error().text());
    if (text.size() <= s.sink->max_message_size()) return;
    json refusal = {{"t", t}, {"error", "the reply is too large for the files channel"}};
    for (const char* key : {"id", "path"})
        if (v.contains(key)) refusal[key] = v[key];
    if (t == "ls-result") refusal["entries"] = json::array();
    (void)s.sink->send_text(to_compact(refusal));
}

void send(FilesChannelState& s, const json& v) {
    send_text(s, v, to_compact(v));
}

struct ListJob {
    std::string path;
    json operator()() const { return list_directory(path); }
};
struct TotalsJob {
    std::string path;
    FolderTotals operator()() const { return folder_totals(path); }
};
struct FileOpJob {
    FileOpRequest request;
    Result<std::string> operator()() const { return file_operation(request); }
};

UploadChannel upload_channel(FilesChannelState& s) {
    return {s.short_id, s.session_id, *s.sink, *s.uploads, files_state()};
}

void spawn(asio::awaitable<void> a) {
    asio::co_spawn(Runtime::current()->io(), std::move(a), asio::detached);
}

asio::awaitable<void> reader(std::shared_ptr<FilesChannelState> state) {
    while (auto m = co_await state->inbox.pop())
        co_await files_channel_handler(state, std::move(*m));
    ZR_DEBUG(LOG, "session {}: files channel reader ended (channel closed)", state->short_id);
}

// The session's handle on one files channel: the channel's handlers keep it and its state.
class FilesChannelEnd final : public FilesChannelHandler {
  public:
    explicit FilesChannelEnd(std::shared_ptr<FilesChannelState> state) : state_(std::move(state)) {}
    void on_message(webrtc::DataChannelMessage message) override {
        files_message_callback(state_, std::move(message));
    }
    void on_close() override { pause_uploads_on_close(state_); }

  private:
    std::shared_ptr<FilesChannelState> state_;
};

}  // namespace

std::vector<std::string> listing_messages(const json& reply, size_t limit) {
    auto whole = to_compact(reply);
    auto entries = reply.find("entries");
    if (whole.size() <= limit || entries == reply.end() || !entries->is_array() ||
        entries->size() < 2)
        return {std::move(whole)};
    json frame = reply;
    frame["entries"] = json::array();
    frame["more"] = true;
    const size_t overhead = to_compact(frame).size();
    std::vector<std::string> parts;
    json run = json::array();
    size_t run_bytes = 0;
    auto flush = [&](bool more) {
        frame["entries"] = std::move(run);
        if (more)
            frame["more"] = true;
        else
            frame.erase("more");
        parts.push_back(to_compact(frame));
        run = json::array();
        run_bytes = 0;
    };
    for (const auto& e : *entries) {
        const size_t bytes = to_compact(e).size() + 1;  // with its comma
        if (!run.empty() && overhead + run_bytes + bytes > limit) flush(true);
        run.push_back(e);
        run_bytes += bytes;
    }
    flush(false);
    return parts;
}

bool download_checksummed(const json& m) {
    auto p = m.find("protocol");
    if (p != m.end() && p->is_number_integer() && p->get<int64_t>() == 2) return true;
    return text_key(m, "checksum") == "sha256" || text_key(m, "chunkChecksum") == "sha256";
}

std::shared_ptr<FilesSink> data_channel_sink(std::weak_ptr<webrtc::DataChannel> channel) {
    return std::make_shared<DataChannelSink>(std::move(channel));
}

std::shared_ptr<FilesChannelState> make_files_channel_state(std::string short_id,
                                                            std::string session_id,
                                                            std::shared_ptr<FilesSink> sink) {
    auto s = std::make_shared<FilesChannelState>();
    s->short_id = std::move(short_id);
    s->session_id = std::move(session_id);
    s->sink = std::move(sink);
    s->download_lock = std::make_shared<AsyncLock>(Runtime::current()->io().get_executor());
    return s;
}

asio::awaitable<void> files_channel_handler(std::shared_ptr<FilesChannelState> state,
                                            webrtc::DataChannelMessage message) {
    if (!message.is_text) {
        if (!message.data.empty()) handle_upload_chunk(upload_channel(*state), message.data);
        co_return;
    }
    auto parsed = parse_json(
        std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size()));
    if (!parsed || !parsed->is_object()) co_return;
    const json& m = *parsed;
    auto t = m.find("t");
    if (t == m.end() || !t->is_string()) co_return;
    const std::string word = t->get<std::string>();

    if (word == "ls") {
        ListJob job{text_key(m, "path")};
        json reply;
        try {
            reply = co_await run_blocking(std::move(job));
        } catch (...) {
            reply = {{"t", "ls-result"}, {"entries", json::array()}};
        }
        for (auto& part : listing_messages(reply, state->sink->max_message_size()))
            send_text(*state, reply, part);
    } else if (word == "stat") {
        const auto path = text_key(m, "path");
        TotalsJob job{path};
        FolderTotals totals;
        try {
            totals = co_await run_blocking(std::move(job));
        } catch (...) {
            totals = FolderTotals{};
        }
        send(*state, stat_result(path, totals));
    } else if (word == "mkdir" || word == "rename" || word == "delete" || word == "compress") {
        FileOpJob job{{word, text_key(m, "path"), text_key(m, "name")}};
        Result<std::string> outcome = fail("the operation failed to run");
        try {
            outcome = co_await run_blocking(std::move(job));
        } catch (...) {
            outcome = fail("the operation failed to run");
        }
        if (outcome) {
            ZR_INFO(LOG, "session {}: {}", state->short_id, *outcome);
            send(*state, {{"t", "fileop"}, {"ok", true}, {"message", *outcome}});
        } else {
            ZR_WARN(LOG, "session {}: file op failed: {}", state->short_id, outcome.error().text());
            send(*state, {{"t", "fileop"}, {"ok", false}, {"error", outcome.error().text()}});
        }
    } else if (word == "download") {
        auto path = m.find("path");
        if (path == m.end() || !path->is_string()) co_return;
        auto active = state->downloads->set_active_download(optional_text(m, "id"));
        DownloadJob job;
        job.id = active.id;
        job.path = path->get<std::string>();
        job.download_lock = state->download_lock;
        job.cancel = active.cancel;
        job.channel = state->sink;
        job.slot = state->downloads;
        job.generation = active.generation;
        job.offset = unsigned_key(m, "offset");
        job.checksummed = download_checksummed(m);
        job.session_id = state->session_id;
        spawn(download_task(std::move(job)));
    } else if (word == "download-cancel") {
        if (state->downloads->cancel_active_download(optional_text(m, "id")))
            ZR_INFO(LOG, "session {}: download canceled by viewer", state->short_id);
    } else if (word == "upload-begin") {
        handle_upload_begin(upload_channel(*state), m);
    } else if (word == "upload-abort") {
        handle_upload_abort(upload_channel(*state), m);
    }
}

void files_message_callback(std::shared_ptr<FilesChannelState> state,
                            webrtc::DataChannelMessage message) {
    if (!state->inbox.push(std::move(message))) return;
    if (!state->reader_started.exchange(true)) spawn(reader(state));
}

void pause_uploads_on_close(const std::shared_ptr<FilesChannelState>& state) {
    state->downloads->cancel_active_download(std::nullopt);
    pause_upload_on_close(upload_channel(*state));
    state->inbox.close();
}

void install_files_hooks() {
    // What an earlier run left in the temporary folder goes before anyone downloads again.
    Runtime::current()->blocking().post(&sweep_stale_archives);
    session_hooks().files_channel =
        [](const FilesChannelContext& ctx) -> std::shared_ptr<FilesChannelHandler> {
        return std::make_shared<FilesChannelEnd>(
            make_files_channel_state(ctx.short_id, ctx.session_id, data_channel_sink(ctx.channel)));
    };
}

}  // namespace zr::files
