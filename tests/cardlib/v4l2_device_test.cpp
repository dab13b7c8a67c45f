#include "cardlib/v4l2_device.h"

#include <gtest/gtest.h>

namespace cardlib {
namespace {

// No capture device is needed to check what happens without one.
TEST(CardlibDevice, NoDeviceOrNoCaptureDeviceChangesNothing) {
  EXPECT_EQ(SetDeviceInput("/dev/video99", 1), DeviceChange::kFailed);
  EXPECT_EQ(SetDeviceStandard("/dev/video99", false), DeviceChange::kFailed);
  EXPECT_EQ(SetDeviceInput("/dev/null", 1), DeviceChange::kNotOffered);
  EXPECT_EQ(SetDeviceStandard("/dev/null", true), DeviceChange::kNotOffered);
}

}  // namespace
}  // namespace cardlib
