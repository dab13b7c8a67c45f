#pragma once
// The capture devices and serial ports of this machine, for --list-devices.
#include <string>

// One device per line; says so when there are none.
std::string ListDevices(const std::string& dev_root = "/dev");
