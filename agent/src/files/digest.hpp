#pragma once
// SHA-256 of byte strings and files, and the text form of digests.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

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

}  // namespace zr::files
