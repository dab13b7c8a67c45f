// lenssim: a simulated zoom lens controller on a pseudo-terminal, for running the station
// without a lens. Prints the device to open, then serves until SIGINT or SIGTERM.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/lens_controller.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::FILE* out) {
  std::fputs(
      "Usage: lenssim [options]\n"
      "Plays the zoom lens controller on a pseudo-terminal. Prints the device the station\n"
      "should open on the first line of standard output, then logs every command it receives,\n"
      "one line each: seconds since start, the bytes as received, what it did, the zoom after.\n"
      "Runs until SIGINT or SIGTERM.\n"
      "\n"
      "  --log FILE     append the log to FILE instead of standard output\n"
      "  --speed X      zoom units per second while zooming (default 1)\n"
      "  --min X        zoom factor at the wide end (default 1)\n"
      "  --max X        zoom factor at the tele end (default 10)\n"
      "  --start X      zoom factor at start (default 1)\n"
      "  --reply TEXT   answer every command understood with TEXT\n"
      "  --group NAME   give the device to group NAME with group read and write (dialout:\n"
      "                 a station run as another user in that group, a service, opens it)\n"
      "  --help         show this help\n",
      out);
}

// The whole text has to be one finite number; on failure *value is left untouched.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // "2.5x" stops at the x, and "1e999" overflows and sets errno. "inf" and "nan" parse without an
  // error, so isfinite has to turn them away.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// The pseudo-terminal is its opener's alone (owner read and write, the tty group write): a
// station run as another user can open it only when its group is theirs and may read and write.
void GiveToGroup(const std::string& device, const std::string& group) {
  // The strings that entry points to live in this buffer, so it has to outlast every use of found.
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // An unknown group gives 0 with found left null; a failed lookup gives an error number, which
  // the message adds.
  const int error = getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (!found)
    throw std::runtime_error("no group " + group +
                             (error ? std::string(": ") + std::strerror(error) : ""));
  // An owner of -1 leaves the owner as it is. The mode comes to 0660: owner and group read and
  // write, others nothing.
  if (chown(device.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0 ||
      chmod(device.c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP) != 0)
    throw std::runtime_error(device + ": cannot give it to group " + group + ": " +
                             std::strerror(errno));
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "lenssim: %s\n", message.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits its creator's mask. A signal that arrives during startup stays pending
  // until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sim::LensOptions options;
  options.log = stdout;
  std::string group;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    std::string value;
    const std::size_t equals = arg.find('=');
    // "--min=2" splits into "--min" and "2". The split is at the first equals sign, so
    // "--reply=a=b" keeps "a=b" as its value.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--start -1" passes "-1" on as the
      // value.
      value = argv[++i];
    } else {
      return UsageError(arg.rfind("--", 0) == 0 ? arg + " needs a value"
                                                : "unknown argument " + arg);
    }
    // Stays null for the text options; a numeric option points it at its field, and the one parse
    // after the chain fills that in.
    double* number = nullptr;
    if (arg == "--log") {
      options.log_path = value;
    } else if (arg == "--reply") {
      options.reply = value;
    } else if (arg == "--group") {
      group = value;
    } else if (arg == "--speed") {
      number = &options.speed;
    } else if (arg == "--min") {
      number = &options.min_zoom;
    } else if (arg == "--max") {
      number = &options.max_zoom;
    } else if (arg == "--start") {
      number = &options.start_zoom;
    } else {
      return UsageError("unknown option " + arg);
    }
    if (number && !ParseNumber(value, number))
      return UsageError("not a number for " + arg + ": " + value);
  }

  try {
    // Lives inside the try block, so its destructor runs on a stop signal and also when
    // GiveToGroup throws.
    sim::LensController lens(options);
    // Done before the path is printed, because whoever reads that line may open the device at
    // once.
    if (!group.empty()) GiveToGroup(lens.DevicePath(), group);
    std::printf("%s\n", lens.DevicePath().c_str());
    // Into a pipe or file stdout is fully buffered, and a reader waiting for the path would not
    // see it yet.
    std::fflush(stdout);
    int signal_number = 0;
    // sigwait returns nonzero on error, so the loop ends only once a stop signal was really taken.
    // No handler runs, and main leaves by the normal path.
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lenssim: %s\n", e.what());
    return kExitFailed;
  }
  return 0;
}
