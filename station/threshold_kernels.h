#pragma once
// The threshold-and-count kernels, one per instruction set, and the choice among them.
#include <cstdint>
#include <vector>

namespace analysis {

using ThresholdKernel = int (*)(std::uint8_t* pixels, int byte_count);

struct KernelInfo {
  const char* name;
  ThresholdKernel run;
};

// Every kernel this machine can run, fastest first; the last is the portable one.
std::vector<KernelInfo> AvailableThresholdKernels();

}  // namespace analysis
