#pragma once
// The serial ports of this machine a lens controller could hang on (--serial), with their
// stable /dev/serial/by-id names and whether this user may open them.
#include <string>
#include <vector>

namespace serial {

struct SerialPortInfo {
  std::string path;
  std::string by_id;        // its /dev/serial/by-id name; empty when it has none
  bool accessible = false;  // this user may read and write it
};

// ttySN, ttyUSBN and ttyACMN under dev_root, in that order and each in number order. ttyS nodes
// with no UART behind them are left out.
std::vector<SerialPortInfo> FindSerialPorts(const std::string& dev_root = "/dev");

}  // namespace serial
