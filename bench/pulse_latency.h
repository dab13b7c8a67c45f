#pragma once
// Registers the pulse latency case of autozoom-bench.
void RegisterPulseLatency();
