#include "files/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/os_error.hpp"
#include "util/runtime.hpp"

namespace zr::files {
namespace {

constexpr size_t HASH_READ_BYTES = 65536;  // one buffer, never the whole file

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes what `read_at(buffer, length, offset)` delivers until it delivers nothing.
template <typename Read>
Result<Digest> hash_reads(Read read_at, const std::atomic<bool>* stop) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 is not available");
    std::vector<uint8_t> buf(HASH_READ_BYTES);
    off_t at = 0;
    while (true) {
        if (stop && stop->load()) return fail(HASH_STOPPED);
        ssize_t n = read_at(buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        at += n;
    }
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
    return d;
}

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(HEX[b >> 4]);
        s.push_back(HEX[b & 0x0f]);
    }
    return s;
}

Digest sha256_bytes(std::span<const uint8_t> bytes) {
    Digest d{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

Result<Digest> sha256_reader(int fd) {
    return hash_reads([fd](uint8_t* buf, size_t len, off_t) { return ::read(fd, buf, len); },
                      nullptr);
}

Result<Digest> sha256_file(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO put in the file's place must not hang the pool.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail_os(errno);
    auto r = sha256_reader(fd);
    ::close(fd);
    return r;
}

Result<Digest> sha256_whole(int fd, const std::atomic<bool>* stop) {
    return hash_reads(
        [fd](uint8_t* buf, size_t len, off_t at) { return ::pread(fd, buf, len, at); }, stop);
}

namespace {
struct OpenFileHashJob {
    std::shared_ptr<OwnedFd> file;
    std::shared_ptr<std::atomic<bool>> stop;
    Result<Digest> operator()() const { return sha256_whole(file->get(), stop.get()); }
};

struct HashJob {
    std::filesystem::path path;
    Result<Digest> operator()() const { return sha256_file(path); }
};
}  // namespace

boost::asio::awaitable<Result<Digest>> file_sha256_task(std::filesystem::path path) {
    HashJob job{std::move(path)};
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Result<Digest>> open_file_sha256_task(
    std::shared_ptr<OwnedFd> file, std::shared_ptr<std::atomic<bool>> stop) {
    OpenFileHashJob job{std::move(file), std::move(stop)};
    co_return co_await run_blocking(std::move(job));
}

}  // namespace zr::files
