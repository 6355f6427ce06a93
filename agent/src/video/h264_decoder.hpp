#pragma once
// OpenH264's decoder: the reference decoder of the self-tests and test tools.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace zr {

struct I420Image {
    size_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed
};

class H264Decoder {
  public:
    static Result<H264Decoder> create();
    H264Decoder(H264Decoder&& o) noexcept : dec_(std::exchange(o.dec_, nullptr)) {}
    H264Decoder& operator=(H264Decoder&& o) noexcept;
    ~H264Decoder();

    // One access unit in; a picture when one is complete, nullopt while none is yet.
    Result<std::optional<I420Image>> decode(std::span<const uint8_t> au);

  private:
    H264Decoder() = default;
    void* dec_ = nullptr;  // ISVCDecoder
};

}  // namespace zr
