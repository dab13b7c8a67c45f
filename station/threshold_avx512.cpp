// The AVX-512 kernels: 64 pixels (192 bytes) a step, byte compares straight into mask
// registers. With VBMI one two-source byte permute per output register spreads each red byte's
// mask over its pixel; with BW alone the spreading is done on the 192 mask bits themselves.
#include "station/threshold_kernels_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace analysis::kernels {

namespace {

struct alignas(64) PermuteTables {
  std::uint8_t index[3][64];
};

// Output byte 64k + j takes the mask of its pixel's red byte, found in the 128 bytes of masks k
// and k + 1 (for k = 2: mask 2 alone, the upper half never used). Built at compile time: made
// on every call, these tables cost a quarter of a 320 x 240 frame's time.
constexpr PermuteTables MakePermuteTables() {
  PermuteTables tables{};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 64; ++j)
      tables.index[k][j] = static_cast<std::uint8_t>(3 * ((64 * k + j) / 3) + 2 - 64 * k);
  return tables;
}
constexpr PermuteTables kPermute = MakePermuteTables();

// Red bytes (2 mod 3) in each 64-byte chunk of the 192-byte step.
constexpr unsigned long long kRed0 = 0x4924924924924924ull, kRed1 = 0x2492492492492492ull,
                             kRed2 = 0x9249249249249249ull;

__attribute__((target("avx512bw"))) inline __mmask64 Lanes(int bytes) {
  return bytes >= 64 ? ~0ull : bytes <= 0 ? 0ull : (1ull << bytes) - 1;
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) int Avx512Vbmi(std::uint8_t* pixels,
                                                                             int byte_count,
                                                                             int threshold) {
  const __m512i i0 = _mm512_load_si512(kPermute.index[0]);
  const __m512i i1 = _mm512_load_si512(kPermute.index[1]);
  const __m512i i2 = _mm512_load_si512(kPermute.index[2]);
  const __m512i limit = _mm512_set1_epi8(static_cast<char>(threshold));
  const int whole = byte_count < 3 ? 0 : byte_count - byte_count % 3;
  int bright = 0, offset = 0;
  for (; offset + 192 <= whole; offset += 192) {
    std::uint8_t* p = pixels + offset;
    const __mmask64 b0 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p), limit);
    const __mmask64 b1 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p + 64), limit);
    const __mmask64 b2 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p + 128), limit);
    bright += static_cast<int>(__builtin_popcountll(b0 & kRed0) + __builtin_popcountll(b1 & kRed1) +
                               __builtin_popcountll(b2 & kRed2));
    const __m512i m0 = _mm512_movm_epi8(b0), m1 = _mm512_movm_epi8(b1), m2 = _mm512_movm_epi8(b2);
    _mm512_storeu_si512(p, _mm512_permutex2var_epi8(m0, i0, m1));
    _mm512_storeu_si512(p + 64, _mm512_permutex2var_epi8(m1, i1, m2));
    _mm512_storeu_si512(p + 128, _mm512_permutex2var_epi8(m2, i2, m2));
  }
  // The last part step with masked loads and stores: bytes past the last whole pixel are never
  // touched, and a masked load does not fault on the page beyond.
  if (offset < whole) {
    std::uint8_t* p = pixels + offset;
    const int rest = whole - offset;
    const __mmask64 l0 = Lanes(rest), l1 = Lanes(rest - 64), l2 = Lanes(rest - 128);
    const __mmask64 b0 = _mm512_cmpgt_epu8_mask(_mm512_maskz_loadu_epi8(l0, p), limit);
    const __mmask64 b1 = _mm512_cmpgt_epu8_mask(_mm512_maskz_loadu_epi8(l1, p + 64), limit);
    const __mmask64 b2 = _mm512_cmpgt_epu8_mask(_mm512_maskz_loadu_epi8(l2, p + 128), limit);
    bright += static_cast<int>(__builtin_popcountll(b0 & kRed0) + __builtin_popcountll(b1 & kRed1) +
                               __builtin_popcountll(b2 & kRed2));
    const __m512i m0 = _mm512_movm_epi8(b0), m1 = _mm512_movm_epi8(b1), m2 = _mm512_movm_epi8(b2);
    _mm512_mask_storeu_epi8(p, l0, _mm512_permutex2var_epi8(m0, i0, m1));
    _mm512_mask_storeu_epi8(p + 64, l1, _mm512_permutex2var_epi8(m1, i1, m2));
    _mm512_mask_storeu_epi8(p + 128, l2, _mm512_permutex2var_epi8(m2, i2, m2));
  }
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
