#pragma once
// The kernels themselves, each compiled for its instruction set by a target attribute: SSSE3 and
// AVX2 beside the dispatcher in threshold_kernels.cpp, AVX-512 and NEON in files of their own.
// Only the dispatcher and the tests (through ThresholdKernels) reach them.
#include <cstdint>

#include "station/frame_analysis.h"

namespace analysis::kernels {

// The pixels a wide kernel leaves over (fewer than one of its steps) go through the reference.
inline int Tail(std::uint8_t* pixels, int done_bytes, int byte_count, int threshold, int dark) {
  return dark + ThresholdAndCountReference(pixels + done_bytes, byte_count - done_bytes, threshold);
}

#if defined(__x86_64__) || defined(__i386__)
int Ssse3(std::uint8_t* pixels, int byte_count, int threshold);
int Avx2(std::uint8_t* pixels, int byte_count, int threshold);
int Avx512Vbmi(std::uint8_t* pixels, int byte_count, int threshold);
int Avx512Bw(std::uint8_t* pixels, int byte_count, int threshold);
#endif

#if defined(__aarch64__)
int Neon(std::uint8_t* pixels, int byte_count, int threshold);
#endif

}  // namespace analysis::kernels
