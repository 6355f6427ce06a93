#include "files/upload_channel.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "files/digest.hpp"
#include "files/paths.hpp"
#include "files/print_spool.hpp"
#include "files/protected_places.hpp"
#include "files/upload_store.hpp"
#include "session/receipt.hpp"
#include "util/logging.hpp"
#include "util/uuid.hpp"

namespace zr::files {
namespace {

constexpr const char* LOG = "zr_agent::files";
constexpr uint8_t CHUNK_PROTOCOL2_BIT = 0x80;
constexpr uint8_t CHUNK_FINAL_BIT = 0x01;

std::optional<std::string> opt_text(const json& m, const char* key) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<uint64_t> opt_unsigned(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

bool is_protocol2(const json& m) {
    auto p = m.find("protocol");
    bool two = p != m.end() && p->is_number_integer() && p->get<int64_t>() == 2;
    auto r = m.find("resume");
    bool resume = r != m.end() && r->is_boolean() && r->get<bool>();
    return two || resume || opt_text(m, "checksum") == "sha256" ||
           opt_text(m, "chunkChecksum") == "sha256";
}

void send(const UploadChannel& ch, const json& v) {
    auto sent = ch.sink.send_text(to_compact(v));
    if (!sent && !ch.sink.closed())
        ZR_WARN(LOG, "session {}: {} reply not sent: {}", ch.session, v.value("t", ""),
                sent.error().text());
}

uint64_t checkpoint_or(const UploadChannel& ch, const std::string& id, uint64_t fallback) {
    auto q = ch.store.query_upload_checkpoint(id);
    return q ? *q : fallback;
}

json failed_done(const std::string& id, const std::string& rel, const std::string& name,
                 const std::string& error, uint64_t offset) {
    return {{"t", "upload-done"}, {"id", id},       {"rel", rel},      {"name", name},
            {"ok", false},        {"error", error}, {"offset", offset}};
}

Result<void> append_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write failed");
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// An upload whose channel is gone. Protocol 2: what was written is committed and kept for a
// resume; plain: given up.
void set_aside(const UploadChannel& ch, ActiveUpload up) {
    uint64_t committed = up.checkpointed;
    if (up.protocol2 && up.written > up.checkpointed &&
        ch.store.commit_chunk(up.id, ch.owner, up.checkpointed, up.written))
        committed = up.written;
    up.file.reset();
    if (up.protocol2 && committed > 0) {
        ZR_INFO(LOG, "session {}: upload {} paused at {} bytes for resume", ch.session, up.id,
                committed);
        return;
    }
    // Nothing committed is nothing to resume; kept, it would only fill the store.
    (void)ch.store.abandon_upload(up.id, ch.owner);
    if (up.protocol2)
        ZR_INFO(LOG, "session {}: upload {} dropped: closed before a byte was committed",
                ch.session, up.id);
}

}  // namespace

void handle_upload_begin(const UploadChannel& ch, const json& m) {
    const auto id = opt_text(m, "id").value_or(new_uuid_string());
    const auto name = opt_text(m, "name").value_or("upload.bin");
    const auto rel = opt_text(m, "rel").value_or(name);
    const auto dir = opt_text(m, "dir").value_or("");
    auto mode = upload_mode_from_text(opt_text(m, "mode").value_or("ask"));
    const uint64_t size = opt_unsigned(m, "size").value_or(0);
    const bool protocol2 = is_protocol2(m);
    auto r = m.find("resume");
    const bool resume = protocol2 && r != m.end() && r->is_boolean() && r->get<bool>();
    const auto offset = opt_unsigned(m, "offset");
    const auto sha256 = opt_text(m, "sha256");

    fs::path target;
    if (opt_text(m, "purpose") == "print") {
        mode = UploadMode::rename;
        (void)ensure_print_spool_dir();
        sweep_print_spool();
        target = print_spool_dir();
    } else {
        std::optional<fs::path> inside = dir.empty() ? std::nullopt : within_home(dir);
        target = inside ? *inside : home_dir();
    }

    // Only the viewer that names the stored upload's destination, size and digest learns where
    // it stands: an id alone tells nothing.
    UploadRequest q{id, {}, size, resume, offset, sha256, ch.owner, mode, protocol2};
    auto refuse = [&](const std::string& error) {
        const uint64_t told = q.destination.empty() ? 0 : ch.store.offset_told_to(q);
        send(ch, failed_done(id, rel, name, error, told));
    };
    {
        std::lock_guard lk(ch.slot.mu);
        if (ch.slot.closed) {
            ZR_INFO(LOG, "session {}: upload-begin after the files channel closed: refused",
                    ch.session);
            return refuse("the files channel is closing");
        }
        if (ch.slot.held) return refuse("another upload is already in progress");
    }
    const uint64_t quota = max_upload_bytes();
    if (size > quota)
        return refuse(fmt::format("file is larger than the {} limit", human_size(quota)));
    auto dest = safe_join(target, rel);
    if (!dest) return refuse("invalid destination path");
    // Checked before the destination is looked at, so a protected file's size is never told.
    if (is_protected(*dest)) return refuse(PROTECTED_PLACE_ERROR);
    q.destination = *dest;

    std::optional<UploadLease> lease;
    if (resume) {
        auto found = ch.store.lookup_resumable_upload(q);
        if (!found) return refuse(found.error().text());
        lease = std::move(*found);
    }
    if (!lease) {
        std::error_code ec;
        auto destination = *dest;
        if (fs::exists(*dest, ec) && mode != UploadMode::overwrite) {
            if (mode != UploadMode::rename) {
                auto existing = fs::file_size(*dest, ec);
                send(ch, {{"t", "upload-exists"},
                          {"id", id},
                          {"rel", rel},
                          {"name", name},
                          {"path", dest->string()},
                          {"size", ec ? 0 : existing}});
                return;
            }
            destination = unique_path(*dest);
        }
        // A new upload's id is the agent's own and unguessable: it is what resumes it later.
        auto fresh = q;
        fresh.id.reset();
        fresh.resume = false;
        fresh.destination = destination;
        auto begun = ch.store.begin_upload(fresh);
        if (!begun) return refuse(begun.error().text());
        lease = std::move(*begun);
    }
    ZR_INFO(LOG, "session {}: upload → {} ({})", ch.session, lease->destination.string(),
            human_size(lease->size));
    ActiveUpload up;
    up.id = lease->id;
    up.name = name;
    up.rel = rel;
    up.destination = lease->destination;
    up.partial = lease->state_path;
    up.expected_sha256 = sha256;
    up.file = std::move(lease->file);
    up.written = up.checkpointed = lease->start_offset;
    up.declared_size = lease->size;
    up.quota = quota;
    up.protocol2 = protocol2;
    // Where the file will land: a folder outside the home is the home, and the viewer is told.
    json ready = {
        {"t", "upload-ready"}, {"id", up.id}, {"rel", rel}, {"path", up.destination.string()}};
    if (protocol2) {
        ready["offset"] = lease->start_offset;
        ready["protocol"] = 2;
    }
    bool taken = false;
    {
        std::lock_guard lk(ch.slot.mu);
        if (!ch.slot.closed) {
            ch.slot.held = std::move(up);
            taken = true;
        }
    }
    if (!taken) {
        // The channel closed while this upload began: nobody would pause it.
        ZR_INFO(LOG, "session {}: files channel closed as upload {} began", ch.session, up.id);
        set_aside(ch, std::move(up));
        return;
    }
    send(ch, ready);
}

void handle_upload_chunk(const UploadChannel& ch, std::span<const uint8_t> chunk) {
    std::optional<ActiveUpload> finishing;
    std::optional<json> failed;
    std::string failed_id;
    {
        std::lock_guard lk(ch.slot.mu);
        if (!ch.slot.held || chunk.empty()) return;
        auto& up = *ch.slot.held;
        const uint8_t flags = chunk[0];
        std::span<const uint8_t> payload;
        if (up.protocol2) {
            auto nack = [&](const char* error) {
                send(ch, {{"t", "upload-nack"},
                          {"id", up.id},
                          {"offset", up.written},
                          {"error", error}});
            };
            if (!(flags & CHUNK_PROTOCOL2_BIT) || chunk.size() < UPLOAD_CHUNK_HEADER_BYTES)
                return nack("invalid protocol-2 chunk header");
            if (be64(chunk.data() + 1) != up.written) return nack("unexpected chunk offset");
            payload = chunk.subspan(UPLOAD_CHUNK_HEADER_BYTES);
            if (payload.size() > MAX_UPLOAD_CHUNK_PAYLOAD) return nack("chunk exceeds 1 MiB");
            auto digest = sha256_bytes(payload);
            if (!std::equal(digest.begin(), digest.end(), chunk.data() + 9))
                return nack("chunk SHA-256 mismatch");
        } else {
            payload = chunk.subspan(1);
        }
        const bool final_chunk = flags & CHUNK_FINAL_BIT;
        const uint64_t max = std::numeric_limits<uint64_t>::max();
        const uint64_t total =
            payload.size() > max - up.written ? max : up.written + payload.size();
        const bool due = final_chunk || total - up.checkpointed >= UPLOAD_CHECKPOINT_BYTES;
        const char* error = nullptr;
        if (total > up.quota || total > up.declared_size)
            error = "upload exceeded its declared size or host quota";
        else if (!payload.empty() && !append_all(up.file.get(), payload))
            error = "write/checkpoint failed";
        else if (due && !ch.store.commit_chunk(up.id, ch.owner, up.checkpointed, total))
            error = "write/checkpoint failed";
        if (error) {
            failed = failed_done(up.id, up.rel, up.name, error, up.written);
            failed_id = up.id;
            ch.slot.held.reset();
        } else {
            up.written = total;
            if (due) up.checkpointed = total;
            if (final_chunk) {
                finishing = std::move(ch.slot.held);
                ch.slot.held.reset();
            }
        }
    }
    if (failed) {
        (void)ch.store.abandon_upload(failed_id, ch.owner);
        if (auto q = ch.store.query_upload_checkpoint(failed_id)) (*failed)["offset"] = *q;
        send(ch, *failed);
        return;
    }
    if (!finishing) return;
    auto& up = *finishing;
    up.file.reset();
    auto done = ch.store.finish_upload(up.id, ch.owner, up.expected_sha256);
    if (done) {
        ZR_INFO(LOG, "session {}: upload complete {} ({})", ch.session, done->path.string(),
                human_size(up.written));
        add_receipt_line(ch.owner, receipt_copied_to_line(done->path.filename().string()));
        send(ch, {{"t", "upload-done"},
                  {"id", up.id},
                  {"rel", up.rel},
                  {"name", up.name},
                  {"ok", true},
                  {"bytes", up.written},
                  {"sha256", hex_lower(done->digest)},
                  {"protocol", up.protocol2 ? 2 : 1},
                  {"path", done->path.string()}});
    } else {
        ZR_WARN(LOG, "session {}: upload validation failed for {}: {}", ch.session,
                up.destination.string(), done.error().text());
        send(ch, failed_done(up.id, up.rel, up.name, done.error().text(),
                             checkpoint_or(ch, up.id, up.written)));
    }
}

void handle_upload_abort(const UploadChannel& ch, const json& m) {
    auto id = opt_text(m, "id");
    if (!id) return;
    std::optional<ActiveUpload> running;
    {
        std::lock_guard lk(ch.slot.mu);
        if (ch.slot.held && ch.slot.held->id != *id) return;
        running = std::move(ch.slot.held);
        ch.slot.held.reset();
    }
    Result<bool> outcome = true;
    if (running) {
        running->file.reset();
        auto a = ch.store.abandon_upload(*id, ch.owner);
        if (a)
            ZR_INFO(LOG, "session {}: upload aborted, removed partial {}", ch.session,
                    running->partial.string());
        else
            outcome = fail(a.error());
    } else {
        outcome = ch.store.discard_upload(*id);
    }
    if (!outcome) {
        // Another session's upload: its offset is not told.
        const uint64_t told = running ? checkpoint_or(ch, *id, 0) : 0;
        send(ch, failed_done(*id, "", "", outcome.error().text(), told));
        return;
    }
    json reply = {{"t", "upload-aborted"}, {"id", *id}};
    // The viewer must not take an abort of nothing for the removal of its upload.
    if (!*outcome) reply["removed"] = false;
    send(ch, reply);
}

void pause_upload_on_close(const UploadChannel& ch) {
    {
        std::lock_guard lk(ch.slot.mu);
        ch.slot.closed = true;
        if (ch.slot.held) {
            set_aside(ch, std::move(*ch.slot.held));
            ch.slot.held.reset();
        }
    }
    // A whole-file digest mismatch leaves its upload reset to nothing: not resumed by now, it goes.
    if (auto n = ch.store.drop_unstarted_uploads(ch.owner); n && *n > 0)
        ZR_INFO(LOG, "session {}: {} reset upload(s) dropped at close", ch.session, *n);
}

}  // namespace zr::files
