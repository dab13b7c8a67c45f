// The AVX-512 kernels: 64 pixels (192 bytes) a step, byte compares straight into mask
// registers. With VBMI the 64 red bytes are gathered into one register by byte permutes and
// their mask spread back over the pixels the same way; with BW alone the spreading is done on
// the 192 mask bits themselves.
#include "station/threshold_kernels_internal.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace analysis::kernels {

namespace {

// Pixel i of a 192-byte step has its red byte at 3i + 2: the gather takes pixels 0..41 from the
// first 128 bytes and 42..63 from the last 64; output byte 64k + j is pixel (64k + j) / 3's.
// Built at compile time: made on every call, these tables cost a quarter of a 320 x 240 frame.
struct alignas(64) PermuteTables {
  std::uint8_t gather_low[64], gather_high[64], spread[3][64];
};

constexpr PermuteTables MakePermuteTables() {
  PermuteTables tables{};
  for (int i = 0; i < 64; ++i) {
    tables.gather_low[i] = static_cast<std::uint8_t>(i < 42 ? 3 * i + 2 : 0);
    tables.gather_high[i] = static_cast<std::uint8_t>(i < 42 ? 0 : 3 * i + 2 - 128);
  }
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 64; ++j) tables.spread[k][j] = static_cast<std::uint8_t>((64 * k + j) / 3);
  return tables;
}
constexpr PermuteTables kPermute = MakePermuteTables();

constexpr unsigned long long kHighPixels = ~((1ull << 42) - 1);  // pixels 42..63 of a step

__attribute__((target("avx512bw"))) inline __mmask64 Lanes(int bytes) {
  return bytes >= 64 ? ~0ull : bytes <= 0 ? 0ull : (1ull << bytes) - 1;
}

// GCC 12 warns that the unmasked permute's undefined source may be used; all lanes kept, the
// zeroing form is the same instruction.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i Spread(__m512i index,
                                                                             __m512i mask) {
  return _mm512_maskz_permutexvar_epi8(~0ull, index, mask);
}

struct VbmiTables {
  __m512i gather_low, gather_high, spread0, spread1, spread2, limit;
};

// One step of 64 pixels, the first rest bytes of it (whole pixels) at most; returns the bright
// ones. Red bytes are gathered into one register, so one compare and one mask count cover 64
// pixels, and one mask-to-bytes feeds the three spreading permutes. A masked load reads zeros
// past rest (never bright: no threshold is below 0) and does not fault on the page beyond.
template <bool kWhole>
__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) inline int VbmiStep(
    const VbmiTables& t, std::uint8_t* p, int rest) {
  const __mmask64 l0 = kWhole ? ~0ull : Lanes(rest), l1 = kWhole ? ~0ull : Lanes(rest - 64),
                  l2 = kWhole ? ~0ull : Lanes(rest - 128);
  __m512i red = _mm512_permutex2var_epi8(_mm512_maskz_loadu_epi8(l0, p), t.gather_low,
                                         _mm512_maskz_loadu_epi8(l1, p + 64));
  red = _mm512_mask_permutexvar_epi8(red, kHighPixels, t.gather_high,
                                     _mm512_maskz_loadu_epi8(l2, p + 128));
  const __mmask64 bright = _mm512_cmpgt_epu8_mask(red, t.limit);
  const __m512i mask = _mm512_movm_epi8(bright);
  _mm512_mask_storeu_epi8(p, l0, Spread(t.spread0, mask));
  _mm512_mask_storeu_epi8(p + 64, l1, Spread(t.spread1, mask));
  _mm512_mask_storeu_epi8(p + 128, l2, Spread(t.spread2, mask));
  return static_cast<int>(__builtin_popcountll(bright));
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) int Avx512Vbmi(std::uint8_t* pixels,
                                                                             int byte_count,
                                                                             int threshold) {
  const VbmiTables t{
      _mm512_load_si512(kPermute.gather_low), _mm512_load_si512(kPermute.gather_high),
      _mm512_load_si512(kPermute.spread[0]),  _mm512_load_si512(kPermute.spread[1]),
      _mm512_load_si512(kPermute.spread[2]),  _mm512_set1_epi8(static_cast<char>(threshold))};
  const int whole = byte_count < 3 ? 0 : byte_count - byte_count % 3;
  // The frame buffer sits behind a header, so its pixels rarely start on a cache line: a part
  // step of up to 63 pixels first puts every later load and store on one line (3 * 43 = 1 mod 64).
  const auto start = reinterpret_cast<std::uintptr_t>(pixels);
  const int head = std::min(whole, static_cast<int>(3 * ((0 - start) * 43 % 64)));
  int bright = head > 0 ? VbmiStep<false>(t, pixels, head) : 0;
  int offset = head;
  for (; offset + 192 <= whole; offset += 192) bright += VbmiStep<true>(t, pixels + offset, 192);
  if (offset < whole) bright += VbmiStep<false>(t, pixels + offset, whole - offset);
  _mm256_zeroupper();  // SSE code after this must not pay for dirty upper halves
  return whole / 3 - bright;
}

namespace {

// First bytes (0 mod 3) of the pixels in each 64-byte chunk of the 192-byte step.
constexpr unsigned long long kFirst0 = 0x9249249249249249ull, kFirst1 = 0x4924924924924924ull,
                             kFirst2 = 0x2492492492492492ull;

__extension__ using Wide = unsigned __int128;

// Spreads one step's first-byte bits over their pixels and stores them; returns the bright pixels.
__attribute__((target("avx512f,avx512bw,popcnt"))) inline int Store(std::uint8_t* p, __mmask64 f0,
                                                                    __mmask64 f1, __mmask64 f2,
                                                                    __mmask64 l0, __mmask64 l1,
                                                                    __mmask64 l2) {
  const Wide s0 = static_cast<Wide>(f0) * 7, s1 = static_cast<Wide>(f1) * 7;
  const auto o0 = static_cast<unsigned long long>(s0);
  const auto o1 = static_cast<unsigned long long>(s1) | static_cast<unsigned long long>(s0 >> 64);
  const unsigned long long o2 = f2 * 7 | static_cast<unsigned long long>(s1 >> 64);
  _mm512_mask_storeu_epi8(p, l0, _mm512_movm_epi8(o0));
  _mm512_mask_storeu_epi8(p + 64, l1, _mm512_movm_epi8(o1));
  _mm512_mask_storeu_epi8(p + 128, l2, _mm512_movm_epi8(o2));
  return static_cast<int>(__builtin_popcountll(f0) + __builtin_popcountll(f1) +
                          __builtin_popcountll(f2));
}

}  // namespace

// Without VBMI there is no byte permute across 128-bit lanes, and none is needed: a load two
// bytes on puts each pixel's red byte on the pixel's first byte, where a compare masked to
// first bytes gives one bit per pixel; times 7 copies each bit over its pixel's three bytes (the
// bits are three apart, so nothing carries into a neighbour), and the product's high word is
// what spills into the next chunk (pixels 21 and 42 straddle two chunks).
__attribute__((target("avx512f,avx512bw,popcnt"))) int Avx512Bw(std::uint8_t* pixels,
                                                                int byte_count, int threshold) {
  const __m512i limit = _mm512_set1_epi8(static_cast<char>(threshold));
  const int whole = byte_count < 3 ? 0 : byte_count - byte_count % 3;
  int bright = 0, offset = 0;
  // The loads reach two bytes past the step, so whole steps stop short of the last 192 bytes.
  for (; offset + 192 < whole; offset += 192) {
    std::uint8_t* p = pixels + offset;
    bright += Store(p, _mm512_mask_cmpgt_epu8_mask(kFirst0, _mm512_loadu_si512(p + 2), limit),
                    _mm512_mask_cmpgt_epu8_mask(kFirst1, _mm512_loadu_si512(p + 66), limit),
                    _mm512_mask_cmpgt_epu8_mask(kFirst2, _mm512_loadu_si512(p + 130), limit), ~0ull,
                    ~0ull, ~0ull);
  }
  if (offset < whole) {
    std::uint8_t* p = pixels + offset;
    const int rest = whole - offset;
    bright += Store(p,
                    _mm512_mask_cmpgt_epu8_mask(
                        kFirst0, _mm512_maskz_loadu_epi8(Lanes(rest - 2), p + 2), limit),
                    _mm512_mask_cmpgt_epu8_mask(
                        kFirst1, _mm512_maskz_loadu_epi8(Lanes(rest - 66), p + 66), limit),
                    _mm512_mask_cmpgt_epu8_mask(
                        kFirst2, _mm512_maskz_loadu_epi8(Lanes(rest - 130), p + 130), limit),
                    Lanes(rest), Lanes(rest - 64), Lanes(rest - 128));
  }
  _mm256_zeroupper();
  return whole / 3 - bright;
}

}  // namespace analysis::kernels

#endif  // x86
