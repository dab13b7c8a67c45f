/*
 * Checks that a memory stream's size, position and contents agree after sizing, writing and a
 * failed allocation, which FailingStream's fail flag switches on and off between SetSize calls.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/exception.h"
#include "platform/memory_stream.h"
#include "support/failing_stream.h"

namespace {

TEST(MemoryStream, SetSizeThenWriteAtTheStart) {
  TMemoryStream stream;
  stream.SetSize(48);
  ASSERT_NE(stream.Memory(), nullptr);
  stream.SetPosition(0);
  const char header[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  stream.WriteBuffer(header, sizeof header);
  EXPECT_EQ(stream.Position(), 8u);
  // Writing 8 bytes inside the 48 moves the position but does not cut the size.
  EXPECT_EQ(stream.Size(), 48u);
  EXPECT_EQ(std::memcmp(stream.Memory(), header, 8), 0);
}

TEST(MemoryStream, WritePastTheEndGrowsAndKeepsWhatWasThere) {
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  stream.WriteBuffer("def", 3);
  EXPECT_EQ(stream.Size(), 6u);
  EXPECT_EQ(std::memcmp(stream.Memory(), "abcdef", 6), 0);
}

TEST(MemoryStream, FailedAllocationThrowsAndLeavesTheStreamClearlyEmpty) {
  FailingStream stream;
  stream.SetSize(100);
  stream.fail = true;
  // The stream held 100 bytes until here, so the checks below show the old block is given up, not
  // kept.
  EXPECT_THROW(stream.SetSize(200), EOutOfMemory);
  EXPECT_EQ(stream.Memory(), nullptr);
  EXPECT_EQ(stream.Size(), 0u);
  stream.fail = false;
  stream.SetSize(10);
  EXPECT_EQ(stream.Size(), 10u);
}

}  // namespace
