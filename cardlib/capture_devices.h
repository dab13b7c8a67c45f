#pragma once
// The V4L2 capture devices of this machine that could be a source (--source /dev/videoN), with
// what the driver says about each: its name, its inputs and its analog standards.
#include <string>
#include <vector>

namespace cardlib {

struct CaptureDevice {
  std::string path;
  std::string open_error;           // set: the node could not be opened, and nothing else is known
  std::string card;                 // the driver's name for the device; empty when it gave none
  std::vector<std::string> inputs;  // by input number
  std::vector<std::string> norms;   // the analog standards it offers; none for a camera
};

// The videoN nodes under dev_root in number order, leaving out nodes that capture no video
// (metadata and output nodes). A node that cannot be opened is listed with the reason.
std::vector<CaptureDevice> FindCaptureDevices(const std::string& dev_root = "/dev");

}  // namespace cardlib
