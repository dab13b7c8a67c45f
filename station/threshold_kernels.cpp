#include "threshold_kernels.h"

#include "frame_analysis.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AUTOZOOM_X86 1
#endif

namespace analysis {

namespace {

// Pixels are 3 bytes; the wide kernels take whole groups of pixels and leave the rest (fewer
// than one group) to the reference loop. A byte is "bright" when it is above the threshold; the
// output bytes of a pixel are simply its red byte's bright mask (0xFF or 0x00) repeated.
inline int Tail(std::uint8_t* pixels, int done_bytes, int byte_count, int dark) {
  return dark + ThresholdAndCountReference(pixels + done_bytes, byte_count - done_bytes);
}

#ifdef AUTOZOOM_X86

// 16 pixels (48 bytes) a step: the mask of bytes 2..17 spread to bytes 0..15, and so on.
__attribute__((target("ssse3,popcnt"))) int Ssse3(std::uint8_t* pixels, int byte_count) {
  const __m128i limit = _mm_set1_epi8(static_cast<char>(kRedThreshold + 1));
  const __m128i spread0 = _mm_setr_epi8(0, 0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15);
  const __m128i spread1 = _mm_setr_epi8(0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15);
  const __m128i spread2 = _mm_setr_epi8(0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 15);
  // Red bytes of each 16-byte chunk: positions 2 mod 3 of the 48-byte group.
  constexpr unsigned kRed0 = 0x4924, kRed1 = 0x2492, kRed2 = 0x9249;
  int dark = 0, offset = 0;
  for (; offset + 48 <= byte_count; offset += 48) {
    auto* p = reinterpret_cast<__m128i*>(pixels + offset);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i ma = _mm_cmpeq_epi8(_mm_max_epu8(a, limit), a);
    const __m128i mb = _mm_cmpeq_epi8(_mm_max_epu8(b, limit), b);
    const __m128i mc = _mm_cmpeq_epi8(_mm_max_epu8(c, limit), c);
    const int bright = __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(ma)) & kRed0) +
                       __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(mb)) & kRed1) +
                       __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(mc)) & kRed2);
    dark += 16 - bright;
    _mm_storeu_si128(p, _mm_shuffle_epi8(_mm_alignr_epi8(mb, ma, 2), spread0));
    _mm_storeu_si128(p + 1, _mm_shuffle_epi8(_mm_alignr_epi8(mc, mb, 1), spread1));
    _mm_storeu_si128(p + 2, _mm_shuffle_epi8(mc, spread2));
  }
  return Tail(pixels, offset, byte_count, dark);
}

// 32 pixels (96 bytes) a step: the SSSE3 scheme on two 48-byte groups, one per 128-bit lane.
__attribute__((target("avx2,popcnt"))) int Avx2(std::uint8_t* pixels, int byte_count) {
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(kRedThreshold + 1));
  const __m256i spread0 = _mm256_setr_epi8(0, 0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15,
                                           0, 0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15);
  const __m256i spread1 = _mm256_setr_epi8(0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15,
                                           0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15);
  const __m256i spread2 = _mm256_setr_epi8(0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 15,
                                           0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 15);
  // Red bytes (2 mod 3) in each 32-byte chunk of the 96-byte step.
  constexpr unsigned kRed0 = 0x24924924u, kRed1 = 0x49249249u, kRed2 = 0x92492492u;
  int dark = 0, offset = 0;
  for (; offset + 96 <= byte_count; offset += 96) {
    auto* p = reinterpret_cast<__m256i*>(pixels + offset);
    const __m256i l0 = _mm256_loadu_si256(p), l1 = _mm256_loadu_si256(p + 1),
                  l2 = _mm256_loadu_si256(p + 2);
    const __m256i m0 = _mm256_cmpeq_epi8(_mm256_max_epu8(l0, limit), l0);
    const __m256i m1 = _mm256_cmpeq_epi8(_mm256_max_epu8(l1, limit), l1);
    const __m256i m2 = _mm256_cmpeq_epi8(_mm256_max_epu8(l2, limit), l2);
    const int bright =
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(m0)) & kRed0) +
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(m1)) & kRed1) +
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(m2)) & kRed2);
    dark += 32 - bright;
    // Lanes: group A is bytes 0..47 (A0 A1 A2), group B bytes 48..95 (B0 B1 B2).
    const __m256i x0 = _mm256_permute2x128_si256(m0, m1, 0x30);  // A0 | B0
    const __m256i x1 = _mm256_permute2x128_si256(m0, m2, 0x21);  // A1 | B1
    const __m256i x2 = _mm256_permute2x128_si256(m1, m2, 0x30);  // A2 | B2
    const __m256i y0 = _mm256_shuffle_epi8(_mm256_alignr_epi8(x1, x0, 2), spread0);
    const __m256i y1 = _mm256_shuffle_epi8(_mm256_alignr_epi8(x2, x1, 1), spread1);
    const __m256i y2 = _mm256_shuffle_epi8(x2, spread2);
    _mm256_storeu_si256(p, _mm256_permute2x128_si256(y0, y1, 0x20));      // A0 A1
    _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(y2, y0, 0x30));  // A2 B0
    _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(y1, y2, 0x31));  // B1 B2
  }
  _mm256_zeroupper();  // SSE code after this must not pay for dirty upper halves
  return Tail(pixels, offset, byte_count, dark);
}

// 64 pixels (192 bytes) a step: byte compares straight into mask registers, and one
// two-source byte permute per output register.
__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) int Avx512Vbmi(
    std::uint8_t* pixels, int byte_count) {
  alignas(64) std::uint8_t index[3][64];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 64; ++j) {
      // Output byte 64k + j takes the mask of its pixel's red byte, found in the 128 bytes of
      // masks k and k + 1 (for k = 2: mask 2 alone, the upper half never used).
      const int source = 3 * ((64 * k + j) / 3) + 2 - 64 * k;
      index[k][j] = static_cast<std::uint8_t>(source);
    }
  const __m512i i0 = _mm512_load_si512(index[0]);
  const __m512i i1 = _mm512_load_si512(index[1]);
  const __m512i i2 = _mm512_load_si512(index[2]);
  const __m512i threshold = _mm512_set1_epi8(static_cast<char>(kRedThreshold));
  constexpr unsigned long long kRed0 = 0x4924924924924924ull, kRed1 = 0x2492492492492492ull,
                               kRed2 = 0x9249249249249249ull;
  int dark = 0, offset = 0;
  for (; offset + 192 <= byte_count; offset += 192) {
    std::uint8_t* p = pixels + offset;
    const __mmask64 b0 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p), threshold);
    const __mmask64 b1 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p + 64), threshold);
    const __mmask64 b2 = _mm512_cmpgt_epu8_mask(_mm512_loadu_si512(p + 128), threshold);
    dark += 64 - static_cast<int>(__builtin_popcountll(b0 & kRed0) +
                                  __builtin_popcountll(b1 & kRed1) +
                                  __builtin_popcountll(b2 & kRed2));
    const __m512i m0 = _mm512_movm_epi8(b0), m1 = _mm512_movm_epi8(b1), m2 = _mm512_movm_epi8(b2);
    _mm512_storeu_si512(p, _mm512_permutex2var_epi8(m0, i0, m1));
    _mm512_storeu_si512(p + 64, _mm512_permutex2var_epi8(m1, i1, m2));
    _mm512_storeu_si512(p + 128, _mm512_permutex2var_epi8(m2, i2, m2));
  }
  _mm256_zeroupper();
  return Tail(pixels, offset, byte_count, dark);
}

#endif  // AUTOZOOM_X86

ThresholdKernel Choose(const char** name) {
  const auto kernels = AvailableThresholdKernels();
  *name = kernels.front().name;
  return kernels.front().run;
}

const char* g_name = nullptr;
const ThresholdKernel g_kernel = Choose(&g_name);

}  // namespace

std::vector<KernelInfo> AvailableThresholdKernels() {
  std::vector<KernelInfo> kernels;
#ifdef AUTOZOOM_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw"))
    kernels.push_back({"avx512vbmi", &Avx512Vbmi});
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", &Avx2});
  if (__builtin_cpu_supports("ssse3")) kernels.push_back({"ssse3", &Ssse3});
#endif
  kernels.push_back({"scalar", &ThresholdAndCountReference});
  return kernels;
}

int ThresholdAndCount(std::uint8_t* pixels, int byte_count) { return g_kernel(pixels, byte_count); }

const char* ThresholdKernelName() { return g_name; }

}  // namespace analysis
