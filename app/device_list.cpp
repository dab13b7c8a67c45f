/*
 * Builds the text of the device listing: capture devices first, then serial ports, with a line for
 * each one found. Both searches start from the same `dev_root`. The helpers turn one device or
 * port into a line without indent or line end, which ListDevices adds.
 */
#include "app/device_list.h"

#include "cardlib/capture_devices.h"
#include "serial/serial_ports.h"

namespace {

// With `numbered`, {"A", "B"} becomes "0 A, 1 B"; without it, "A, B". Numbers count from 0.
std::string Joined(const std::vector<std::string>& items, bool numbered) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i ? ", " : "") + (numbered ? std::to_string(i) + " " : "") + items[i];
  return text;
}

std::string CaptureLine(const cardlib::CaptureDevice& device) {
  // A device that could not be opened still gets its line, with the reason in place of its
  // details.
  if (!device.open_error.empty()) return device.path + "  (cannot open: " + device.open_error + ")";
  std::string line = device.path;
  if (!device.card.empty()) line += "  " + device.card;
  // Named as the options that choose them take them.
  if (!device.inputs.empty()) line += "; inputs (--video-input): " + Joined(device.inputs, true);
  if (!device.norms.empty())
    line += "; standards (--video-standard): " + Joined(device.norms, false);
  return line;
}

std::string PortLine(const serial::SerialPortInfo& port) {
  std::string line = port.path;
  if (!port.by_id.empty()) line += "  (" + port.by_id + ")";
  if (!port.accessible) line += "  not accessible to you: add yourself to the dialout group";
  return line;
}

}  // namespace

std::string ListDevices(const std::string& dev_root) {
  std::string out = "Capture devices (--source):\n";
  const auto devices = cardlib::FindCaptureDevices(dev_root);
  for (const auto& device : devices) out += "  " + CaptureLine(device) + "\n";
  if (devices.empty()) out += "  none found\n";

  out += "Serial ports (--serial):\n";
  const auto ports = serial::FindSerialPorts(dev_root);
  for (const auto& port : ports) out += "  " + PortLine(port) + "\n";
  if (ports.empty()) out += "  none found\n";
  return out;
}
