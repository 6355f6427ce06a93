#pragma once
// The video self-test commands: "mfprobe", "selftest" and "stream-test". They print their
// findings, one line each, on standard output (or the stream given).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

#include "util/error.hpp"

namespace zr {

// The commands' entry points are declared with the command line's; these print to `out`.
int run_mfprobe_to(std::FILE* out, std::optional<std::pair<uint32_t, uint32_t>> size);

// Five test-pattern frames through the encoder a pipeline would open.
Result<> encoder_selftest_to(std::FILE* out);

// Watches one monitor's pipeline for `seconds` and prints the report. Never fails.
Result<> stream_test_report_to(std::FILE* out, uint64_t seconds, uint64_t monitor);

// True when the buffer holds a NAL unit of type `t`.
bool has_nal_type(std::span<const uint8_t> bytes, uint8_t t);

// Five synthetic frames through the encoder, one line each on standard output.
Result<> encoder_selftest();

// Blocking; prints the stream self-test report ending in a "VERDICT: " line.
Result<> stream_test_report(uint64_t seconds, uint64_t monitor);

// Hardware encoder probe; returns the exit status of "mfprobe".
int run_mfprobe(std::optional<std::pair<uint32_t, uint32_t>> size);

}  // namespace zr
