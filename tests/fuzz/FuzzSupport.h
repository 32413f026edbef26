// What the fuzz targets share: the input's leading option bytes, and the piece sizes in which
// a protocol target feeds its bytes (decided by one of those bytes, so a finding replays
// exactly). A target that finds a fault stops with `fuzzCheck`, which libFuzzer reports as a
// crash and keeps the input of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kondral::fuzz {

#define fuzzCheck(condition)                                                                   \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The input as option bytes followed by the payload; short inputs have zero options.
struct Input {
    Input(const std::uint8_t* data, std::size_t size, std::size_t optionCount) {
        for (std::size_t i = 0; i < optionCount; ++i)
            options[i] = i < size ? data[i] : 0;
        std::size_t skip = size < optionCount ? size : optionCount;
        payload = std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip);
    }
    std::uint8_t options[4] = {};
    std::string_view payload;
};

// Piece sizes: 0 means everything at once; otherwise sizes of 1 to a few hundred bytes from
// a small generator seeded by `seed`, small ones most often (a reply dribbled byte by byte).
class Pieces {
  public:
    explicit Pieces(std::uint8_t seed) : whole_(seed == 0), state_(seed * 2654435761u | 1) {}
    std::size_t next(std::size_t left) {
        if (whole_)
            return left;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        std::size_t size = 1 + (state_ >> 8) % ((state_ & 3) == 0 ? 512 : 8);
        return size < left ? size : left;
    }

  private:
    bool whole_;
    std::uint32_t state_;
};

}  // namespace kondral::fuzz
