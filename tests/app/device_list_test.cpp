// --list-devices on a machine with no devices, and on this machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/device_list.h"
#include "support/test_folder.h"

namespace {

// Checks the text ListDevices returns: an empty folder in place of /dev must give both headings,
// each with "none found" under it.
TEST(ListDevices, SaysSoWhenThereAreNone) {
  const auto root = std::filesystem::path(test_folder::File("empty_dev"));
  std::filesystem::create_directories(root);
  EXPECT_EQ(ListDevices(root.string()),
            "Capture devices (--source):\n  none found\nSerial ports (--serial):\n  none found\n");
}

// Which devices the host has is unknown, so just the two headings are looked for.
TEST(ListDevices, ListsThisMachineWithoutFailing) {
  const std::string listing = ListDevices();
  EXPECT_NE(listing.find("Capture devices (--source):\n"), std::string::npos);
  EXPECT_NE(listing.find("Serial ports (--serial):\n"), std::string::npos);
}

}  // namespace
