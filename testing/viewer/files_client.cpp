#include "viewer/files_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "files/digest.hpp"

namespace zr::testing {
namespace {

struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        files::Digest d{};
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, d.data(), &len);
        return files::hex_lower(d);
    }
};

}  // namespace

std::shared_ptr<FilesClient> FilesClient::attach(std::shared_ptr<webrtc::DataChannel> channel) {
    std::shared_ptr<FilesClient> c(new FilesClient());
    c->channel_ = channel;
    std::weak_ptr<FilesClient> w = c;
    channel->on_message([w](webrtc::DataChannelMessage m) {
        if (auto self = w.lock()) self->push(std::move(m));
    });
    return c;
}

void FilesClient::push(webrtc::DataChannelMessage m) {
    {
        std::lock_guard lk(mu_);
        events_.push_back({m.is_text, std::move(m.data)});
    }
    cv_.notify_all();
}

Result<void> FilesClient::send(const json& request) {
    auto ch = channel_.lock();
    if (!ch) return fail("the files channel is gone");
    return ch->send_text(to_compact(request));
}

std::vector<uint8_t> FilesClient::upload_chunk(uint64_t offset, std::string_view payload,
                                               bool final, bool spoil_digest) {
    std::vector<uint8_t> c(41 + payload.size());
    c[0] = static_cast<uint8_t>(0x80 | (final ? 1 : 0));
    for (int i = 0; i < 8; ++i) c[1 + i] = static_cast<uint8_t>(offset >> (56 - 8 * i));
    auto d =
        files::sha256_bytes({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    if (spoil_digest) d[0] ^= 1;
    std::copy(d.begin(), d.end(), c.begin() + 9);
    std::copy(payload.begin(), payload.end(), c.begin() + 41);
    return c;
}

Result<void> FilesClient::send_binary(std::span<const uint8_t> bytes) {
    auto ch = channel_.lock();
    if (!ch) return fail("the files channel is gone");
    return ch->send_binary(bytes);
}

Result<void> FilesClient::send_upload(std::string_view data, uint64_t from, uint64_t to,
                                      bool final) {
    constexpr uint64_t MAX_QUEUED = 4u << 20;  // keep the channel's send buffer bounded
    uint64_t at = from;
    do {
        auto ch = channel_.lock();
        if (!ch) return fail("the files channel is gone");
        for (int i = 0; ch->buffered_amount() > MAX_QUEUED && i < 30000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t n = std::min<uint64_t>(UPLOAD_CHUNK, to - at);
        bool last = at + n == to;
        auto c = upload_chunk(at, data.substr(at, n), final && last);
        if (auto r = ch->send_binary(c); !r) return r;
        at += n;
    } while (at < to);
    return {};
}

std::optional<FilesClient::Event> FilesClient::next_event(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<json> FilesClient::next_listing(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<json> joined;
    size_t parts = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto m = next_text(left);
        if (!m) break;
        if (m->value("t", "") != "ls-result") continue;
        ++parts;
        if (!joined) {
            joined = *m;
        } else {
            for (auto& e : (*m)["entries"]) (*joined)["entries"].push_back(e);
        }
        if (!m->value("more", false)) {
            joined->erase("more");
            (*joined)["parts"] = parts;
            return joined;
        }
    }
    return std::nullopt;
}

std::optional<json> FilesClient::next_text(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto e = next_event(left);
        if (!e) return std::nullopt;
        if (!e->text) continue;
        auto j = parse_json(std::string(e->data.begin(), e->data.end()));
        if (j) return *j;
    }
}

FilesClient::Download FilesClient::download(const json& request, std::chrono::milliseconds timeout,
                                            bool keep_data, std::optional<std::string> expect_id) {
    if (!send(request)) {
        Download d;
        d.problems.push_back("the request could not be sent");
        return d;
    }
    return receive_download(timeout, keep_data, std::move(expect_id));
}

FilesClient::Download FilesClient::receive_download(std::chrono::milliseconds timeout,
                                                    bool keep_data,
                                                    std::optional<std::string> expect_id) {
    Download d;
    Sha256 whole;
    std::optional<json> pending_chunk;
    bool checksummed = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!d.ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto e = next_event(left);
        if (!e) break;
        if (e->text) {
            auto j = parse_json(std::string(e->data.begin(), e->data.end()));
            if (!j || !j->is_object()) continue;
            if (expect_id) {
                auto id = j->find("id");
                if (id == j->end() || *id != *expect_id) {
                    d.skipped.push_back(*j);
                    continue;
                }
                expect_id.reset();
            }
            d.texts.push_back(*j);
            auto t = j->value("t", "");
            if (t == "download-begin") {
                d.begin = *j;
                checksummed = j->value("protocol", 0) == 2;
            } else if (t == "download-chunk") {
                pending_chunk = *j;
            } else if (t == "download-done") {
                d.done = *j;
                d.ended = true;
            } else if (t == "download-error") {
                d.error = *j;
                d.ended = true;
            }
            continue;
        }
        if (expect_id) {
            ++d.skipped_frames;
            continue;
        }
        ++d.frames;
        if (e->data.empty()) {
            d.problems.push_back("an empty frame");
            continue;
        }
        const uint8_t flag = e->data[0];
        const uint8_t* payload = e->data.data() + 1;
        const size_t n = e->data.size() - 1;
        if (checksummed) {
            if (!pending_chunk) {
                d.problems.push_back("a frame without its chunk header");
            } else {
                auto& h = *pending_chunk;
                auto digest = files::hex_lower(files::sha256_bytes({payload, n}));
                uint64_t expect_offset =
                    d.begin ? d.begin->value("offset", uint64_t{0}) + d.bytes : d.bytes;
                if (h.value("sha256", "") != digest) d.problems.push_back("chunk digest differs");
                if (h.value("size", uint64_t{0}) != n) d.problems.push_back("chunk size differs");
                if (h.value("offset", uint64_t{0}) != expect_offset)
                    d.problems.push_back("chunk offset differs");
                if (h.value("last", false) != (flag == 1))
                    d.problems.push_back("chunk flag differs from last");
            }
            pending_chunk.reset();
        } else if (flag == 1) {
            if (n != 0) d.problems.push_back("a closing frame with payload");
            d.ended = true;
            continue;
        } else if (flag != 0) {
            d.problems.push_back("an unknown flag");
        }
        whole.add(payload, n);
        d.bytes += n;
        if (keep_data) d.data.append(reinterpret_cast<const char*>(payload), n);
    }
    d.sha256 = whole.hex();
    return d;
}

}  // namespace zr::testing
