#include "test_media.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace cardlib_test {

namespace {
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;
}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cardlib-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteVideo(const std::string& path, int frames) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // A fixed description; the path goes in by property, never into the text.
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc name=src pattern=ball ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "jpegenc ! avimux ! filesink name=sink",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(src, "num-buffers", frames, nullptr);
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << "writing " << path;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

Rgb PixelAt(const std::vector<std::uint8_t>& buffer, int width, int height, int bytes_per_pixel,
            bool bottom_up, int x, int y) {
  const int row = bottom_up ? height - 1 - y : y;
  const std::uint8_t* p = &buffer[(static_cast<std::size_t>(row) * width + x) * bytes_per_pixel];
  return {p[2], p[1], p[0]};
}

FrameBuffer::FrameBuffer(int width, int height, int bytes_per_pixel)
    : size_(static_cast<std::size_t>(width) * height * bytes_per_pixel),
      bytes_(size_ + kGuard, kGuardByte) {}

bool FrameBuffer::GuardIntact() const {
  for (std::size_t i = size_; i < bytes_.size(); ++i)
    if (bytes_[i] != kGuardByte) return false;
  return true;
}

std::vector<std::uint8_t> FrameBuffer::Pixels() const {
  EXPECT_TRUE(GuardIntact()) << "the frame was written past the end of the frame buffer";
  return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_)};
}

}  // namespace cardlib_test
