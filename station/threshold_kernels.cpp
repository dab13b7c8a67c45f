#include "station/threshold_kernels.h"

#include "station/frame_analysis.h"
#include "station/threshold_kernels_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AUTOZOOM_X86 1
#endif

namespace analysis {

namespace kernels {

#ifdef AUTOZOOM_X86

// Pixels are 3 bytes; the wide kernels take whole groups of pixels and leave the rest (fewer
// than one group) to the reference loop. A byte is "bright" when it is above the threshold; the
// output bytes of a pixel are simply its red byte's bright mask (0xFF or 0x00) repeated.
// SSE and AVX2 have no unsigned byte compare: a byte is above the threshold when the maximum of
// it and threshold + 1 is itself.

// 16 pixels (48 bytes) a step: the mask of bytes 2..17 spread to bytes 0..15, and so on.
__attribute__((target("ssse3,popcnt"))) int Ssse3(std::uint8_t* pixels, int byte_count,
                                                  int threshold) {
  const __m128i limit = _mm_set1_epi8(static_cast<char>(threshold + 1));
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
  return Tail(pixels, offset, byte_count, threshold, dark);
}

// 32 pixels (96 bytes) a step: the SSSE3 scheme on two 48-byte groups, one per 128-bit lane.
__attribute__((target("avx2,popcnt"))) int Avx2(std::uint8_t* pixels, int byte_count,
                                                int threshold) {
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(threshold + 1));
  const __m256i spread0 = _mm256_setr_epi8(0, 0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 0, 0,
                                           0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15);
  const __m256i spread1 = _mm256_setr_epi8(0, 0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 0,
                                           0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15);
  const __m256i spread2 = _mm256_setr_epi8(0, 3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 15, 0,
                                           3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12, 12, 15, 15, 15);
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
    const int bright = __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(m0)) & kRed0) +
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
  return Tail(pixels, offset, byte_count, threshold, dark);
}

#endif  // AUTOZOOM_X86

}  // namespace kernels

namespace {

// A threshold of 255 would wrap the SSE and AVX2 limit; nothing is bright then anyway.
template <ThresholdKernel kKernel>
int BelowTop(std::uint8_t* pixels, int byte_count, int threshold) {
  if (threshold >= 255) return ThresholdAndCountReference(pixels, byte_count, threshold);
  return kKernel(pixels, byte_count, threshold);
}

ThresholdKernel Choose(const char** name) {
  const auto kernels = AvailableThresholdKernels();
  *name = kernels.front().name;
  return kernels.front().run;
}

const char* g_name = nullptr;
const ThresholdKernel g_kernel = Choose(&g_name);

}  // namespace

std::vector<KernelInfo> ThresholdKernels() {
  std::vector<KernelInfo> all;
#ifdef AUTOZOOM_X86
  __builtin_cpu_init();
  all.push_back({"avx512vbmi", &kernels::Avx512Vbmi,
                 __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw")});
  all.push_back({"avx512bw", &kernels::Avx512Bw,
                 __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")});
  all.push_back({"avx2", &BelowTop<kernels::Avx2>, __builtin_cpu_supports("avx2") != 0});
  all.push_back({"ssse3", &BelowTop<kernels::Ssse3>, __builtin_cpu_supports("ssse3") != 0});
#endif
#if defined(__aarch64__)
  all.push_back({"neon", &kernels::Neon, true});  // Advanced SIMD is part of every AArch64 CPU
#endif
  all.push_back({"scalar", &ThresholdAndCountReference, true});
  return all;
}

std::vector<KernelInfo> AvailableThresholdKernels() {
  std::vector<KernelInfo> available;
  for (const KernelInfo& kernel : ThresholdKernels())
    if (kernel.supported) available.push_back(kernel);
  return available;
}

int ThresholdAndCount(std::uint8_t* pixels, int byte_count, int threshold) {
  return g_kernel(pixels, byte_count, threshold);
}

const char* ThresholdKernelName() {
  return g_name;
}

}  // namespace analysis
