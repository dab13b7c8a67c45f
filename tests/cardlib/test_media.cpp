/*
 * Makes the media files that tests feed to the card library, and reads back the frames they get.
 * Videos and other encodings run through GStreamer pipelines, animated GIFs are put together byte
 * by byte, and CMYK JPEGs go through libjpeg. Problems are reported as GoogleTest failures; a
 * fatal one leaves just the helper, so the calling test carries on unless it checks for that.
 * FrameBuffer adds a guard area behind the pixels to reveal writes past the end.
 */
#include "test_media.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jpeglib.h>

#include "support/test_folder.h"

namespace cardlib_test {

namespace {
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;
}  // namespace

// create_directory also returns false when the directory already exists, so a name that is already
// in use is reported instead of being shared silently.
TempDir::TempDir() : path_(test_folder::FreshName("files")) {
  std::error_code error;
  if (!std::filesystem::create_directory(path_, error))
    ADD_FAILURE() << "cannot make " << path_ << ": " << error.message();
}

// A hang guard, not a time limit: full-HD lossless video on 2 busy cores under the sanitizers
// takes its time.
constexpr int kEncodeGuardSeconds = 120;

// Runs the described pipeline until it ends or fails. The paths go to the elements named src and
// sink; either may be absent, and its path is then ignored.
void Encode(const std::string& description, const std::string& from, const std::string& to) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_NE(pipeline, nullptr) << description << ": " << (error ? error->message : "");
  if (error != nullptr) {  // a pipeline with an element missing comes back with an error set
    // Copied first, because clearing the error frees its message.
    const std::string message = error->message;
    g_clear_error(&error);
    gst_object_unref(pipeline);
    FAIL() << description << ": " << message;
  }
  // The lookup returns a new reference or null, so an element that is found must be released after
  // use.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (src != nullptr) {
    g_object_set(src, "location", from.c_str(), nullptr);
    gst_object_unref(src);
  }
  if (sink != nullptr) {
    g_object_set(sink, "location", to.c_str(), nullptr);
    gst_object_unref(sink);
  }
  // The state change may finish later on streaming threads, so success or failure is learned from
  // the bus.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, kEncodeGuardSeconds * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // An empty text means success; a null message means that the wait ran out.
  std::string why = message ? "" : "no end within " + std::to_string(kEncodeGuardSeconds) + " s";
  if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    why = failure ? failure->message : "error";
    g_clear_error(&failure);
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // Elements must be back in the NULL state before their last reference goes; this also closes the
  // output file before the caller opens it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  EXPECT_TRUE(why.empty()) << "writing " << to << " with " << description << ": " << why;
}

namespace {

// LZW codes, least significant bit first, in sub-blocks of at most 255 bytes.
class GifCodeWriter {
 public:
  explicit GifCodeWriter(std::vector<std::uint8_t>* out) : out_(out) {}
  // Fewer than 8 bits are left over between calls. Code 256 at width 9 emits 0x00 and keeps one
  // bit, 1; code 5 then makes 5 << 1 | 1 = 11, emits 0x0B and keeps two zero bits.
  void Put(unsigned code, int width) {
    bits_ |= code << count_;
    count_ += width;
    while (count_ >= 8) {
      Byte(static_cast<std::uint8_t>(bits_ & 0xFF));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  // Pads the last partial byte with zero bits and adds the empty sub-block that ends the data. The
  // bit count is not reset, so a writer serves one picture.
  void Finish() {
    if (count_ > 0) Byte(static_cast<std::uint8_t>(bits_ & 0xFF));
    Flush();
    out_->push_back(0);
  }

 private:
  void Byte(std::uint8_t byte) {
    block_.push_back(byte);
    if (block_.size() == 255) Flush();
  }
  void Flush() {
    // A length byte of zero would end the picture data early, which matters when the data is an
    // exact multiple of 255 bytes.
    if (block_.empty()) return;
    out_->push_back(static_cast<std::uint8_t>(block_.size()));
    out_->insert(out_->end(), block_.begin(), block_.end());
    block_.clear();
  }
  std::vector<std::uint8_t>* out_;
  std::vector<std::uint8_t> block_;
  unsigned bits_ = 0;
  int count_ = 0;
};

// Low byte first, as GIF wants it: 300 becomes 0x2C, 0x01. Values must lie in 0 to 65535.
void Put16(std::vector<std::uint8_t>* out, int value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xFF));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// The first picture sets the size for all, so later ones must be at least as large. Only the red
// channel is read, which suits grey pictures. Delays are in hundredths of a second, and a missing
// one counts as 10.
void WriteGif(const std::string& path, const std::vector<QImage>& pictures,
              const std::vector<int>& delays) {
  ASSERT_FALSE(pictures.empty());
  const int width = pictures.front().width(), height = pictures.front().height();
  std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(&gif, width);
  Put16(&gif, height);
  gif.insert(gif.end(), {0xF7, 0, 0});  // a global table of 256 colours: the grey levels
  // Entry n is the grey (n, n, n), so a pixel's level can serve directly as its colour index.
  for (int level = 0; level < 256; ++level) gif.insert(gif.end(), 3, level);
  if (pictures.size() > 1) {  // play in a loop, as browsers do
    const std::string loop = "NETSCAPE2.0";
    gif.insert(gif.end(), {0x21, 0xFF, 11});
    gif.insert(gif.end(), loop.begin(), loop.end());
    // A repeat count of zero means to loop without end.
    gif.insert(gif.end(), {3, 1, 0, 0, 0});
  }
  constexpr unsigned kClear = 256, kEnd = 257;
  // Uncompressed LZW: a clear code before the code table would outgrow 9-bit codes, so every
  // code is a plain colour index.
  constexpr int kRun = 200;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const QImage& picture = pictures[i];
    const int delay = i < delays.size() ? delays[i] : 10;
    gif.insert(gif.end(), {0x21, 0xF9, 4, 0});  // the delay after this picture
    Put16(&gif, delay);
    gif.insert(gif.end(), {0, 0});
    gif.push_back(0x2C);
    Put16(&gif, 0);
    Put16(&gif, 0);
    Put16(&gif, width);
    Put16(&gif, height);
    gif.push_back(0);
    gif.push_back(8);  // minimum code size
    GifCodeWriter codes(&gif);
    int run = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // The count runs on across rows, and at 0 it puts a clear code before the first colour.
        // The 200 colours after a clear add at most 199 entries from 258 on, up to 456, which
        // stays below 512.
        if (run++ % kRun == 0) codes.Put(kClear, 9);
        codes.Put(static_cast<unsigned>(qRed(picture.pixel(x, y))), 9);
      }
    codes.Put(kEnd, 9);
    codes.Finish();
  }
  gif.push_back(0x3B);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Stores the picture as black ink alone, taking the red channel as the grey level.
void WriteCmykJpeg(const std::string& path, const QImage& picture, CmykLayout layout) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << "cannot write " << path;
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before the compressor is created. The standard one ends the
  // process on a fatal error.
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file);
  jpeg.image_width = static_cast<JDIMENSION>(picture.width());
  jpeg.image_height = static_cast<JDIMENSION>(picture.height());
  jpeg.input_components = 4;
  jpeg.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&jpeg);  // writes the Adobe marker that says the values are inverted
  const bool inverted = layout != CmykLayout::kPlain;
  switch (layout) {
    case CmykLayout::kAdobe:
      break;
    case CmykLayout::kAdobeSubsampled:
      // Doubles the horizontal sampling of cyan and black, which leaves magenta and yellow at half
      // their width.
      for (int c : {0, 3}) jpeg.comp_info[c].h_samp_factor = 2;
      break;
    case CmykLayout::kYcck:
      // libjpeg converts the CMYK rows itself, so the loop below fills them as for the Adobe
      // layout.
      jpeg_set_colorspace(&jpeg, JCS_YCCK);
      break;
    case CmykLayout::kPlain:
      jpeg.write_Adobe_marker = FALSE;
      break;
  }
  jpeg_set_quality(&jpeg, 95, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(picture.width()) * 4);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      JSAMPLE* p = &row[static_cast<std::size_t>(x) * 4];
      const int red = qRed(picture.pixel(x, y));
      p[0] = p[1] = p[2] = inverted ? 255 : 0;  // no cyan, magenta or yellow ink
      // A level of 200 is stored as 200 when inverted and as 55 when plain; both mean 55 parts of
      // black ink in 255.
      p[3] = static_cast<JSAMPLE>(inverted ? red : 255 - red);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&jpeg, rows, 1);
  }
  // Writes out what is still buffered, so it has to come before the file is closed.
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  std::fclose(file);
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
  // The source ends the stream after this many frames, which lets the muxer complete the file; 60
  // frames make 2 seconds.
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

// Expects rows without padding and at least 3 bytes per pixel. With bottom_up and a height of 4, y
// = 0 reads row 3. The colour bytes are returned in the reverse of their memory order.
Rgb PixelAt(const std::vector<std::uint8_t>& buffer, int width, int height, int bytes_per_pixel,
            bool bottom_up, int x, int y) {
  const int row = bottom_up ? height - 1 - y : y;
  const std::uint8_t* p = &buffer[(static_cast<std::size_t>(row) * width + x) * bytes_per_pixel];
  return {p[2], p[1], p[0]};
}

// The guard byte fills the pixels too, so a part of the frame that was not written reads as 0xA5.
// The size of bytes_ depends on size_, which must therefore be declared first.
FrameBuffer::FrameBuffer(int width, int height, int bytes_per_pixel)
    : size_(static_cast<std::size_t>(width) * height * bytes_per_pixel),
      bytes_(size_ + kGuard, kGuardByte) {}

// Notices changed bytes within the guard area, not writes before the start or beyond those 64
// bytes.
bool FrameBuffer::GuardIntact() const {
  for (std::size_t i = size_; i < bytes_.size(); ++i)
    if (bytes_[i] != kGuardByte) return false;
  return true;
}

// Returns a copy without the guard, even when the guard check has failed.
std::vector<std::uint8_t> FrameBuffer::Pixels() const {
  EXPECT_TRUE(GuardIntact()) << "the frame was written past the end of the frame buffer";
  return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_)};
}

}  // namespace cardlib_test
