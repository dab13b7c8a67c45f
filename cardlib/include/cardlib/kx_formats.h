#pragma once
// The card's image formats and the frame buffer's size limit, shared by the card library and
// the capture component so that both refuse the same settings.
#include <cstdint>

namespace kx {

// NTSC's frame rate, 30000/1001 (29.97) frames per second: stills, test patterns and the
// simulated scene are paced at it.
inline constexpr int kNtscRateNumerator = 30000;
inline constexpr int kNtscRateDenominator = 1001;
inline constexpr double kNtscFramePeriodSeconds =
    static_cast<double>(kNtscRateDenominator) / kNtscRateNumerator;

// Bits per pixel of an image-format code as the card reports it; 0 for a code it does not have.
// The card knows more codes than can be set (grey, packed and planar variants of each depth).
constexpr int BitsOfFormat(int code) {
  switch (code) {
    case 1:
    case 7:
    case 10:
      return 8;
    case 2:
    case 3:
    case 8:
      return 16;
    case 4:
    case 5:
    case 6:
      return 24;
    case 9:
      return 32;
    default:
      return 0;
  }
}

// The code a card is set to for a bit count; 0 for a bit count that cannot be set. Only 16, 24
// and 32 bits are frames the component can show.
constexpr int FormatOfBits(int bits) {
  switch (bits) {
    case 16:
      return 2;
    case 24:
      return 4;
    case 32:
      return 9;
    default:
      return 0;
  }
}

// Codes 2, 4 and 9.
constexpr bool IsSettableFormat(int code) {
  return code != 0 && FormatOfBits(BitsOfFormat(code)) == code;
}

// A frame's pixel count times its bit count must stay a signed 32-bit number.
inline constexpr std::int64_t kMaxFrameBits = INT32_MAX;

constexpr bool FitsFrameBuffer(std::int64_t width, std::int64_t height, int bits) {
  return width * height * bits <= kMaxFrameBits;
}

static_assert(IsSettableFormat(2) && IsSettableFormat(4) && IsSettableFormat(9));
static_assert(!IsSettableFormat(3) && !IsSettableFormat(1) && !IsSettableFormat(0));

}  // namespace kx
