#pragma once
// The threshold-and-count kernels, one per instruction set, and the choice among them.
#include <cstdint>
#include <vector>

namespace analysis {

// Same contract as ThresholdAndCount; the threshold is 0..254 (red above it is bright).
using ThresholdKernel = int (*)(std::uint8_t* pixels, int byte_count, int threshold);

struct KernelInfo {
  const char* name;
  ThresholdKernel run;
  bool supported;  // this CPU can run it
};

// Every kernel built for this architecture, whether or not this CPU can run it, fastest first;
// the last is the portable one. The dispatcher picks the first supported one.
std::vector<KernelInfo> ThresholdKernels();

// The kernels of ThresholdKernels() this machine can run, fastest first.
std::vector<KernelInfo> AvailableThresholdKernels();

}  // namespace analysis
