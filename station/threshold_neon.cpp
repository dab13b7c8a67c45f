// The AArch64 NEON kernel: the three-way de-interleaving load gives the red bytes of 16 pixels
// in one register, and the interleaving store writes the mask back to all three bytes.
#include "station/threshold_kernels_internal.h"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace analysis::kernels {

int Neon(std::uint8_t* pixels, int byte_count, int threshold) {
  const uint8x16_t limit = vdupq_n_u8(static_cast<std::uint8_t>(threshold));
  const int whole = byte_count < 3 ? 0 : byte_count - byte_count % 3;
  int bright = 0, offset = 0;
  while (offset + 96 <= whole) {
    // Bright pixels are counted in bytes per lane, two a step at most: emptied every 127 steps
    // so they cannot wrap.
    const int steps = (whole - offset) / 96 < 127 ? (whole - offset) / 96 : 127;
    uint8x16_t counts = vdupq_n_u8(0);
    for (int step = 0; step < steps; ++step, offset += 96) {
      std::uint8_t* p = pixels + offset;
      uint8x16x3_t a = vld3q_u8(p);
      uint8x16x3_t b = vld3q_u8(p + 48);
      const uint8x16_t ma = vcgtq_u8(a.val[2], limit);
      const uint8x16_t mb = vcgtq_u8(b.val[2], limit);
      counts = vsubq_u8(vsubq_u8(counts, ma), mb);  // a mask byte is 0 or -1
      a.val[0] = a.val[1] = a.val[2] = ma;
      b.val[0] = b.val[1] = b.val[2] = mb;
      vst3q_u8(p, a);
      vst3q_u8(p + 48, b);
    }
    bright += static_cast<int>(vaddlvq_u8(counts));
  }
  if (offset + 48 <= whole) {
    uint8x16x3_t a = vld3q_u8(pixels + offset);
    const uint8x16_t ma = vcgtq_u8(a.val[2], limit);
    bright += static_cast<int>(vaddlvq_u8(vshrq_n_u8(ma, 7)));
    a.val[0] = a.val[1] = a.val[2] = ma;
    vst3q_u8(pixels + offset, a);
    offset += 48;
  }
  return Tail(pixels, offset, byte_count, threshold, offset / 3 - bright);
}

}  // namespace analysis::kernels

#endif  // __aarch64__
