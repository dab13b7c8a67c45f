// Device probing on a made-up /dev: which nodes count, in which order, and what is said of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST_F(FakeDev, NodesThisUserMayNotOpenSaySo) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open everything";
  fs::permissions(Node("video0"), fs::perms::none);
  fs::permissions(Node("ttyUSB0"), fs::perms::none);
  const auto devices = cardlib::FindCaptureDevices(Root());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].open_error, "Permission denied");
  const auto ports = serial::FindSerialPorts(Root());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_FALSE(ports[0].accessible);
  const std::string listing = ListDevices(Root());
  EXPECT_NE(listing.find("/video0  (cannot open: Permission denied)\n"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("/ttyUSB0  not accessible to you: add yourself to the dialout group\n"),
            std::string::npos)
      << listing;
}

}  // namespace
