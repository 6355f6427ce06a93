#pragma once
// SHA-256 of byte strings and files, and the text form of digests.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "files/owned_fd.hpp"
#include "util/error.hpp"

namespace zr::files {

using Digest = std::array<uint8_t, 32>;

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

Digest sha256_bytes(std::span<const uint8_t> bytes);

// Reads the open descriptor from its position to its end in reads of 64 KiB.
Result<Digest> sha256_reader(int fd);

// Opens the path for reading and hashes it whole.
Result<Digest> sha256_file(const std::filesystem::path& path);

// sha256_file on the blocking pool.
boost::asio::awaitable<Result<Digest>> file_sha256_task(std::filesystem::path path);

// The whole of an open file, from its first byte to its end, without moving its position;
// `stop` set ends it early with HASH_STOPPED.
inline constexpr const char* HASH_STOPPED = "hashing stopped";
Result<Digest> sha256_whole(int fd, const std::atomic<bool>* stop = nullptr);

// sha256_whole on the blocking pool; the file stays open until the job has ended.
boost::asio::awaitable<Result<Digest>> open_file_sha256_task(
    std::shared_ptr<OwnedFd> file, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace zr::files
