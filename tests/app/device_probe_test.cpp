// Device probing on a made-up /dev: which nodes count, in which order, and what is said of them.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/device_list.h"
#include "cardlib/capture_devices.h"
#include "serial/serial_ports.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;

class FakeDev : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(test_folder::File("dev"));
    fs::create_directories(root_);
  }
  std::string Node(const std::string& name) {
    const fs::path path = root_ / name;
    std::ofstream(path) << "";
    return path.string();
  }
  std::string Root() const { return root_.string(); }

  fs::path root_;
};

TEST_F(FakeDev, CaptureNodesInNumberOrderAndNothingElse) {
  for (const char* name : {"video10", "video2", "video0", "video", "videox", "video1a", "vbi0"})
    Node(name);
  const auto devices = cardlib::FindCaptureDevices(Root());
  std::vector<std::string> paths;
  for (const auto& device : devices) paths.push_back(device.path);
  EXPECT_EQ(paths, (std::vector<std::string>{Root() + "/video0", Root() + "/video2",
                                             Root() + "/video10"}));
  // A node that is no V4L2 device says nothing about itself, and the listing shows its path.
  for (const auto& device : devices) {
    EXPECT_EQ(device.open_error, "");
    EXPECT_EQ(device.card, "");
    EXPECT_TRUE(device.inputs.empty());
    EXPECT_TRUE(device.norms.empty());
  }
  EXPECT_NE(ListDevices(Root()).find("  " + Root() + "/video2\n"), std::string::npos);
}

TEST_F(FakeDev, SerialPortsByKindThenNumberWithTheirStableNames) {
  // ttyS nodes are there for every possible UART: a plain file has none behind it.
  for (const char* name : {"ttyACM0", "ttyUSB10", "ttyUSB1", "ttyUSB0", "ttyS0", "ttyUSBx", "tty1"})
    Node(name);
  fs::create_directories(root_ / "serial" / "by-id");
  fs::create_symlink("../../ttyUSB1", root_ / "serial" / "by-id" / "usb-FTDI_FT232R-if00");
  const auto ports = serial::FindSerialPorts(Root());
  ASSERT_EQ(ports.size(), 4u);
  const char* expected[] = {"ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyACM0"};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(ports[i].path, Root() + "/" + expected[i]);
    EXPECT_TRUE(ports[i].accessible);
    EXPECT_EQ(ports[i].by_id,
              i == 1 ? Root() + "/serial/by-id/usb-FTDI_FT232R-if00" : std::string());
  }
  EXPECT_NE(ListDevices(Root()).find("  " + Root() + "/ttyUSB1  (" + Root() +
                                     "/serial/by-id/usb-FTDI_FT232R-if00)\n"),
            std::string::npos);
}

// What an ordinary user's probe of `root` finds, one field a line: the capture nodes, the first
// one's open error, the serial ports, whether the first is accessible, then the listing.
std::string ProbeAsThisUser(const std::string& root) {
  const auto devices = cardlib::FindCaptureDevices(root);
  const auto ports = serial::FindSerialPorts(root);
  return std::to_string(devices.size()) + "\n" +
         (devices.empty() ? std::string() : devices[0].open_error) + "\n" +
         std::to_string(ports.size()) + "\n" + (!ports.empty() && ports[0].accessible ? "1" : "0") +
         "\n" + ListDevices(root);
}

// Root may open everything: the probe then runs in a child that has become nobody (as setpriv
// --reuid=nobody --regid=nogroup --clear-groups would make it), and hands back what it found.
std::string ProbeAsAnOrdinaryUser(const std::string& root) {
  if (geteuid() != 0) return ProbeAsThisUser(root);
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) {
    ADD_FAILURE() << "no user nobody to probe as";
    return {};
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) ||
        setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
      _exit(2);
    const std::string found = ProbeAsThisUser(root);
    const bool written =
        write(out[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    _exit(written ? 0 : 3);
  }
  close(out[1]);
  std::string found;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    found.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe as nobody: " << status;
  return found;
}

TEST_F(FakeDev, NodesThisUserMayNotOpenSaySo) {
  fs::permissions(Node("video0"), fs::perms::none);
  fs::permissions(Node("ttyUSB0"), fs::perms::none);
  // The way in (the test's folder is its owner's alone) stays open: only the nodes are closed.
  for (const fs::path& folder : {root_.parent_path(), root_})
    fs::permissions(folder, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  std::istringstream found(ProbeAsAnOrdinaryUser(Root()));
  std::string devices, open_error, ports, accessible;
  std::getline(found, devices);
  std::getline(found, open_error);
  std::getline(found, ports);
  std::getline(found, accessible);
  const std::string listing(std::istreambuf_iterator<char>(found), {});
  ASSERT_EQ(devices, "1");
  EXPECT_EQ(open_error, "Permission denied");
  ASSERT_EQ(ports, "1");
  EXPECT_EQ(accessible, "0");
  EXPECT_NE(listing.find("/video0  (cannot open: Permission denied)\n"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("/ttyUSB0  not accessible to you: add yourself to the dialout group\n"),
            std::string::npos)
      << listing;
}

}  // namespace
