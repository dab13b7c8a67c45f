// Frames from real sources: still images, test patterns, image sequences, a video file and an
// in-process renderer, through the whole library into a frame buffer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/picture.h"
#include "kx_fixture.h"
#include "support/http_get.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

// Runs pictures from several kinds of source through the library's public calls and checks the
// pixels that land in a frame buffer. A test writes its media to a temporary directory, or sets up
// a renderer or a local server, then configures and opens the source, changes settings, grabs and
// compares. Settings come after the open, since the setters fail before kxInit and kxInit starts
// from the defaults. The library's state belongs to the process: the fixture's TearDown closes it
// and turns pacing back on, while a test that installs a renderer removes it itself. Unpaced runs
// allow exact frame counts; paced ones allow for dropped or repeated frames, so their checks are
// looser.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Leaves the library closed after SetUp, so that a test can open this picture or one of its own.
// The directory is a member and so lives until after TearDown has called kxExit.
class CardlibStill : public KxTest {
 protected:
  void SetUp() override {
    path_ = dir_.File("quadrants.png");
    // A fatal assertion inside a helper returns from that helper alone. The wrapper passes the
    // failure on, and googletest skips the test body when SetUp fails fatally.
    ASSERT_NO_FATAL_FAILURE(test_image::Write(test_image::Quadrants(kWidth, kHeight), path_));
  }
  TempDir dir_;
  std::string path_;
};

// The two sizes must agree: format 4 goes with 3 bytes per pixel and format 9 with 4. The frame
// buffer is sized from bytes_per_pixel, so a wrong pair would make the grab and the buffer
// disagree.
struct PictureCase {
  int image_format;
  int bytes_per_pixel;
  int flip;
};

// googletest finds this by argument-dependent lookup and prints it with a failing case, in place
// of a dump of the struct's bytes.
void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << "format" << c.image_format << (c.flip ? "_flipped" : "_top_down");
}

class CardlibPicture : public CardlibStill, public ::testing::WithParamInterface<PictureCase> {};

// Compares each of the 76800 pixels with the generator's own formula. PNG loses nothing and the
// capture size equals the image size, so the match must be exact.
TEST_P(CardlibPicture, PngArrivesByteExactInItsRowOrder) {
  const PictureCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(path_));
  ASSERT_EQ(kxSetImageFormat(c.image_format), 0);
  ASSERT_EQ(kxSetImageFlip(c.flip), 0);
  FrameBuffer frame(kWidth, kHeight, c.bytes_per_pixel);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  const std::vector<std::uint8_t> pixels = frame.Pixels();
  // Mismatches are counted and checked once at the end, because an expectation per pixel could
  // print thousands of failures for one swapped row.
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (PixelAt(pixels, kWidth, kHeight, c.bytes_per_pixel, c.flip == 1, x, y) !=
          test_image::QuadrantColour(x, y, kWidth, kHeight))
        ++wrong;
  EXPECT_EQ(wrong, 0);
  // Memory starts with the bottom-left pixel (blue) when flipped, the top-left (red) when not.
  const Rgb first = {pixels[2], pixels[1], pixels[0]};
  // Bytes lie in memory as blue, green, red, so the colour was put together from offsets 2, 1 and
  // 0. This looks at raw memory without PixelAt, so an error in that helper's row arithmetic
  // cannot hide one in the library.
  EXPECT_EQ(first, c.flip ? (Rgb{0, 0, 255}) : (Rgb{255, 0, 0}));
  // In the 32-bit format the fourth byte of each pixel, at offsets 3, 7, 11 and so on, must be
  // zero and not an alpha of 255.
  if (c.bytes_per_pixel == 4) {
    for (std::size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CardlibPicture,
                         ::testing::Values(PictureCase{4, 3, 1}, PictureCase{4, 3, 0},
                                           PictureCase{9, 4, 1}, PictureCase{9, 4, 0}));

// Each channel of these colours is 0 or 31 in five bits, so reducing them leaves no rounding error
// to spread. Both diffusion settings must therefore give the same words.
TEST_F(CardlibStill, SixteenBitsHoldPureColoursAsFiveFiveFiveWords) {
  ASSERT_NO_FATAL_FAILURE(Open(path_));
  ASSERT_EQ(kxSetImageFormat(2), 0);
  for (int diffusion : {0, 1}) {
    ASSERT_EQ(kxSetErrorDiffusion(diffusion), 0);
    FrameBuffer frame(kWidth, kHeight, 2);
    ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    const std::vector<std::uint8_t> pixels = frame.Pixels();
    // Rows are stored bottom-up, since the flip setting is left at its default of 1, and words
    // have the low byte first. For (80, 60) the stored row is 239 - 60 = 179, so the word starts
    // at byte (179 * 320 + 80) * 2 = 114720.
    auto word = [&](int x, int y) {
      const std::size_t at = (static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 2;
      return pixels[at] | pixels[at + 1] << 8;
    };
    EXPECT_EQ(word(80, 60), 0x7C00) << "red";
    EXPECT_EQ(word(240, 60), 0x03E0) << "green";
    EXPECT_EQ(word(80, 180), 0x001F) << "blue";
    EXPECT_EQ(word(240, 180), 0x7FFF) << "white";
  }
}

// A row of 321 pixels takes 963 bytes, which is not a multiple of four. Rows padded to 964 would
// shift each later row by one more byte, so the corners of row 239 would show wrong colours.
TEST_F(CardlibStill, RowsOfAnyLengthArePackedWithoutPadding) {
  ASSERT_NO_FATAL_FAILURE(Open(path_));
  // With 1 the source is stretched to fill the frame; with 0 it keeps its own size and the spare
  // column stays black.
  for (int adapt : {1, 0}) {
    ASSERT_EQ(kxSetAdaptSourceSize(adapt), 0);
    ASSERT_EQ(kxSetCaptureSize(321, 240), 0);
    FrameBuffer frame(321, 240, 3);
    ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    const std::vector<std::uint8_t> pixels = frame.Pixels();  // checks the guard bytes
    // At 1:1 the 320 source columns sit in the middle: one black column on the left.
    const int left = adapt ? 0 : 1;
    EXPECT_EQ(PixelAt(pixels, 321, 240, 3, true, left, 0), (Rgb{255, 0, 0})) << adapt;
    EXPECT_EQ(PixelAt(pixels, 321, 240, 3, true, 320, 0), (Rgb{0, 255, 0})) << adapt;
    EXPECT_EQ(PixelAt(pixels, 321, 240, 3, true, left, 239), (Rgb{0, 0, 255})) << adapt;
    EXPECT_EQ(PixelAt(pixels, 321, 240, 3, true, 320, 239), (Rgb{255, 255, 255})) << adapt;
    // The spare column is checked halfway down as well as being skipped at the corners, so a
    // picture shifted to the left edge would fail here.
    if (!adapt) {
      EXPECT_EQ(PixelAt(pixels, 321, 240, 3, true, 0, 100), (Rgb{0, 0, 0}));
    }
  }
}

using CardlibJpeg = KxTest;

// Opens a JPEG whose path contains a space and checks that a dark band keeps its height and
// position on the way through the decoder.
TEST_F(CardlibJpeg, StillArrivesWithItsDarkRowsInPlace) {
  TempDir dir;
  const std::string path = dir.File("dark rows.jpg");
  // This is the width between the two side margins, so 10 * columns dark pixels fill ten whole
  // rows. The sample points below rely on that.
  const int columns = kWidth - 2 * test_image::kDarkMargin;
  ASSERT_NO_FATAL_FAILURE(test_image::Write(
      test_image::DarkPixels(kWidth, kHeight, 10 * columns, {230, 230, 230}), path, 100));
  ASSERT_NO_FATAL_FAILURE(Open(path));
  ASSERT_EQ(kxSetImageFlip(0), 0);
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  const std::vector<std::uint8_t> pixels = frame.Pixels();
  const int top = test_image::kDarkMargin;
  // Away from the block edges, where JPEG blurs nothing: dark inside the ten rows, bright around.
  for (int x : {top + 4, kWidth / 2, kWidth - top - 5}) {
    // The band covers rows top to top + 9, so these two rows lie three rows inside its edges.
    for (int y : {top + 3, top + 6}) {
      const Rgb p = PixelAt(pixels, kWidth, kHeight, 3, false, x, y);
      // The sum of three channels under 120 means an average under 40. A bound is used instead of
      // equality because JPEG does not keep exact values.
      EXPECT_LT(p[0] + p[1] + p[2], 3 * 40) << x << "," << y;
    }
    // These rows lie above the band, just below it and at mid-height. The background was drawn as
    // 230 per channel, a sum of 690, so the bound of 600 leaves room for coding loss.
    for (int y : {top - 8, top + 20, kHeight / 2}) {
      const Rgb p = PixelAt(pixels, kWidth, kHeight, 3, false, x, y);
      EXPECT_GT(p[0] + p[1] + p[2], 3 * 200) << x << "," << y;
    }
  }
}

// Changes flip, size, brightness and crop on one open source, with a grab after each, so a setting
// that needed a reopen or took effect a frame late would fail.
TEST_F(CardlibStill, SettingsTakeEffectFromTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(Open(path_));
  FrameBuffer upright(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(upright.Bits()), 0);
  ASSERT_EQ(kxSetImageFlip(0), 0);
  FrameBuffer top_down(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(top_down.Bits()), 0);
  const std::vector<std::uint8_t> a = upright.Pixels(), b = top_down.Pixels();
  // The bottom picture row comes first in the upright buffer and last in the top-down one, at byte
  // 239 * 320 * 3 = 229440. Equal bytes show that flipping reorders rows without changing them.
  EXPECT_EQ(std::memcmp(a.data(), b.data() + (kHeight - 1) * kWidth * 3, kWidth * 3), 0);

  ASSERT_EQ(kxSetCaptureSize(160, 120), 0);
  FrameBuffer small(160, 120, 3);
  ASSERT_EQ(kxGrabImage(small.Bits()), 0);
  // The frame is now half the size each way, so its quadrants are 80 x 60 and (40, 30) is the
  // middle of the red one.
  EXPECT_EQ(PixelAt(small.Pixels(), 160, 120, 3, false, 40, 30), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelAt(small.Pixels(), 160, 120, 3, false, 120, 90), (Rgb{255, 255, 255}));

  // Brightness 0 must give pure black whatever the source holds; -1 leaves the other three values
  // as they are.
  ASSERT_EQ(kxSetBCHS(0, -1, -1, -1), 0);
  FrameBuffer black(160, 120, 3);
  ASSERT_EQ(kxGrabImage(black.Bits()), 0);
  for (std::uint8_t byte : black.Pixels()) ASSERT_EQ(byte, 0);

  // The crop rectangle: the top-right quadrant alone fills the picture.
  ASSERT_EQ(kxSetBCHS(50, -1, -1, -1), 0);
  // The rectangle is left, top, right, bottom in source pixels, not in those of the 160 x 120
  // frame. Here it is 160 wide and 120 high, so it fills the frame without scaling and no
  // neighbouring colour can blend in at the edges.
  ASSERT_EQ(kxSetVideoRect(160, 0, 320, 120), 0);
  FrameBuffer green(160, 120, 3);
  ASSERT_EQ(kxGrabImage(green.Bits()), 0);
  const std::vector<std::uint8_t> crop = green.Pixels();
  for (int y = 0; y < 120; y += 7)
    for (int x = 0; x < 160; x += 7)
      ASSERT_EQ(PixelAt(crop, 160, 120, 3, false, x, y), (Rgb{0, 255, 0})) << x << "," << y;
}

TEST_F(CardlibStill, PathWithPipelineSyntaxStaysAPath) {
  // The name holds spaces, both kinds of quote and the '!' that joins elements in a GStreamer
  // pipeline description. A path pasted unquoted into such a description would be split at these
  // characters.
  const std::string odd = dir_.File("a!b \"c\" 'd' ! fakesink.png");
  ASSERT_NO_FATAL_FAILURE(test_image::Write(test_image::Quadrants(kWidth, kHeight), odd));
  ASSERT_NO_FATAL_FAILURE(Open(odd));
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  // The mark sits at one known place in the picture, so finding it shows that this file was
  // decoded and is the right way round.
  EXPECT_EQ(
      PixelAt(frame.Pixels(), kWidth, kHeight, 3, true, test_image::kMarkX, test_image::kMarkY),
      test_image::kMarkColour);
}

// A still has one picture to decode, yet repeated grabs must keep succeeding and must not report
// the end of the source.
TEST_F(CardlibStill, StillImageRepeatsWithoutEnding) {
  ASSERT_NO_FATAL_FAILURE(Open(path_));
  FrameBuffer frame(kWidth, kHeight, 3);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << i << kxLastError();
  EXPECT_EQ(kxSourceEnded(), 0);
}

using CardlibPattern = KxTest;

TEST_F(CardlibPattern, TestPatternsDeliverPictures) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  ASSERT_EQ(kxSetImageFlip(0), 0);
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  // SMPTE bars: light grey at the left, blue at the right of the top part.
  const std::vector<std::uint8_t> bars = frame.Pixels();
  const Rgb left = PixelAt(bars, kWidth, kHeight, 3, false, 10, 40);
  const Rgb right = PixelAt(bars, kWidth, kHeight, 3, false, kWidth - 10, 40);
  EXPECT_GT(left[0], 150);
  // Equal red and blue show a neutral grey, so a colour cast on the bar fails even when it is
  // bright enough.
  EXPECT_EQ(left[0], left[2]);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(right[2], 150);

  ASSERT_EQ(kxSetVideoStandard(0), 0);  // PAL pacing from now on
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  // The library must be closed before the next Open, because kxInit fails while a source is open.
  kxExit();

  ASSERT_NO_FATAL_FAILURE(Open("test:ball"));
  std::vector<std::uint8_t> previous;
  int changes = 0;
  // Four grabs give three comparisons, since the first frame has nothing before it. Each must
  // differ from the last, which also rules out a grab that returns an old frame.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    const std::vector<std::uint8_t> now = frame.Pixels();
    if (!previous.empty() && now != previous) ++changes;
    previous = now;
  }
  EXPECT_EQ(changes, 3) << "the ball moves from frame to frame";
}

// Shared between the test and the library's drawing thread, hence the atomics. The caller field
// can be plain because it is written before kxInit and only read afterwards.
struct Drawn {
  std::atomic<int> frames{0};
  std::atomic<bool> on_caller_thread{false};
  std::thread::id caller;
};

// Draws R = frame number, G = x, B = y.
void Draw(void* user, unsigned char* rgb, int width, int height, int stride) {
  auto* drawn = static_cast<Drawn*>(user);
  if (std::this_thread::get_id() == drawn->caller) drawn->on_caller_thread = true;
  // The increment comes first, so the first frame drawn carries 1. The test starts from 0 and can
  // treat the first grab like the others.
  const int number = ++drawn->frames;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are found through the stride, because a row may be followed by padding; width * 3
      // would drift in that case.
      unsigned char* p = rgb + y * stride + x * 3;
      p[0] = static_cast<unsigned char>(number);
      // x runs to 319 and wraps in a byte: column 300 is stored as 44. The test compares with x %
      // 256 for this reason, while y stays below 240 and needs no wrap.
      p[1] = static_cast<unsigned char>(x);
      p[2] = static_cast<unsigned char>(y);
    }
}

class CardlibRenderer : public KxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CardlibRenderer, DeliversWhatTheCallbackDrew) {
  const bool unpaced = GetParam();
  Drawn drawn;
  drawn.caller = std::this_thread::get_id();
  // Here the renderer takes the place of a source text, so the fixture's Open is not used.
  // Renderer and pacing are both set before kxInit.
  kxConfigureRenderer(&Draw, &drawn, kWidth, kHeight);
  kxConfigureUnpaced(unpaced ? 1 : 0);
  ASSERT_EQ(kxInit(), 0) << kxLastError();
  ASSERT_EQ(kxSetImageFlip(0), 0);
  int last = 0;
  for (int i = 0; i < 4; ++i) {
    // A new buffer for each grab, so pixels left from the grab before cannot pass for a delivered
    // frame.
    FrameBuffer frame(kWidth, kHeight, 3);
    ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    const std::vector<std::uint8_t> pixels = frame.Pixels();
    // The frame number is read from one corner and then expected at each sampled pixel, so a frame
    // put together from two different drawings fails.
    const int number = PixelAt(pixels, kWidth, kHeight, 3, false, 0, 0)[0];
    for (int y = 0; y < kHeight; y += 13)
      for (int x = 0; x < kWidth; x += 11)
        ASSERT_EQ(PixelAt(pixels, kWidth, kHeight, 3, false, x, y), (Rgb{number, x % 256, y}));
    if (unpaced) {
      EXPECT_EQ(number, last + 1) << "unpaced: each grab gets a frame drawn for it";
    } else {
      // Paced frames keep being drawn between grabs, so numbers may be skipped, but a frame must
      // not be repeated or go backwards.
      EXPECT_GT(number, last);
    }
    last = number;
  }
  EXPECT_FALSE(drawn.on_caller_thread) << "the renderer runs on a thread of the library";
  // Closes the library while the local struct still exists, since the callback writes to it.
  // TearDown would be too late: it runs after the test body has returned.
  kxExit();
  kxConfigureRenderer(nullptr, nullptr, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Pacing, CardlibRenderer, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "unpaced" : "paced"; });

// Draws one frame, then stalls until released, like a device that stops delivering.
struct Stalling {
  // Guards the flag and the call count, which the drawing thread and the test both use. The wait
  // gives the mutex up, so the test can take it while the callback is stalled.
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  int calls = 0;
};

// The first call draws at once; later ones wait without a time limit until released. The predicate
// is tested before sleeping, so calls made after the release go straight through.
void DrawThenStall(void* user, unsigned char* rgb, int width, int height, int stride) {
  auto* stalling = static_cast<Stalling*>(user);
  std::unique_lock lock(stalling->mutex);
  if (stalling->calls++ > 0)
    stalling->released_changed.wait(lock, [&] { return stalling->released; });
  for (int y = 0; y < height; ++y) std::memset(rgb + y * stride, 200, width * 3);
}

using CardlibStall = KxTest;

// Takes one good frame, then checks that a grab with no new frame fails in bounded time, leaves
// the source open and works again after the release.
TEST_F(CardlibStall, GrabGivesUpOnAStalledSourceWithoutEndingIt) {
  Stalling stalling;
  // The renderer draws 64 x 48 while the frame buffer stays at the default 320 x 240, so the
  // library scales in between.
  kxConfigureRenderer(&DrawThenStall, &stalling, 64, 48);
  ASSERT_EQ(kxInit(), 0) << kxLastError();
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << "the first frame";
  const Clock::time_point start = Clock::now();
  EXPECT_NE(kxGrabImage(frame.Bits()), 0);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(kxSourceEnded(), 0) << "a stall is not the end";
  EXPECT_STRNE(kxLastError(), "");
  {
    // The flag changes under the mutex, so the callback cannot test it, miss the notification and
    // then sleep for good.
    std::lock_guard lock(stalling.mutex);
    stalling.released = true;
  }
  stalling.released_changed.notify_all();
  EXPECT_EQ(kxGrabImage(frame.Bits()), 0) << "frames come again once the source recovers";
  kxExit();
  kxConfigureRenderer(nullptr, nullptr, 0, 0);
}

// The first index is the number in the first file's name. Cases with 0 and 1 check that a sequence
// may start at either.
struct SequenceCase {
  int first_index;
  bool unpaced;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << "from" << c.first_index << (c.unpaced ? "_unpaced" : "_paced");
}

class CardlibSequence : public KxTest, public ::testing::WithParamInterface<SequenceCase> {};

// Gives each image its own colour, so the order of the images can be read back from the frames
// alone.
TEST_P(CardlibSequence, DeliversItsImagesInOrderThenEnds) {
  const SequenceCase c = GetParam();
  TempDir dir;
  const std::vector<Rgb> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int i = 0; i < 3; ++i) {
    char name[32];
    // With a first index of 1 this gives shot001.png to shot003.png. The same pattern is later
    // passed unexpanded to the library, which must find the first number itself.
    std::snprintf(name, sizeof name, "shot%03d.png", c.first_index + i);
    ASSERT_NO_FATAL_FAILURE(
        test_image::Write(test_image::Solid(64, 48, colours[i]), dir.File(name)));
  }
  ASSERT_NO_FATAL_FAILURE(Open(dir.File("shot%03d.png"), c.unpaced));
  std::vector<int> seen;
  FrameBuffer frame(kWidth, kHeight, 3);
  const Clock::time_point start = Clock::now();
  // The time limit keeps a source that never ends from hanging the test. The loop can stop for
  // either reason, so the checks after it ask whether the source really ended.
  while (kxGrabImage(frame.Bits()) == 0 && SecondsSince(start) < 10) {
    const Rgb colour = PixelAt(frame.Pixels(), kWidth, kHeight, 3, true, 5, 5);
    int index = 0;
    while (index < 3 && colours[index] != colour) ++index;
    // An index of 3 means that no colour matched, for example a black or blended frame.
    ASSERT_LT(index, 3) << "unexpected colour";
    // Repeats of the same image are folded into one entry, so the frames red, red, green give 0,
    // 1.
    if (seen.empty() || seen.back() != index) seen.push_back(index);
  }
  EXPECT_NE(kxSourceEnded(), 0);
  EXPECT_STREQ(kxLastError(), "end of stream");
  EXPECT_NE(kxGrabImage(frame.Bits()), 0) << "no frames after the end";
  if (c.unpaced) {
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  } else {
    // A paced run may drop images when grabs come late, so 0, 2 is accepted, but 1, 0 is not.
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, CardlibSequence,
                         ::testing::Values(SequenceCase{0, true}, SequenceCase{1, true},
                                           SequenceCase{0, false}));

// A still four times the station's frame keeps only the pixels the frame takes; what the station
// shows of it is the same picture, quadrant for quadrant, with its mark where it belongs.
class CardlibBigStill : public KxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CardlibBigStill, ShowsTheWholePictureAtTheFramesSize) {
  TempDir dir;
  const std::string path = dir.File(GetParam());
  ASSERT_NO_FATAL_FAILURE(test_image::Write(test_image::Quadrants(4 * kWidth, 4 * kHeight), path));
  ASSERT_NO_FATAL_FAILURE(Open(path));
  ASSERT_EQ(kxSetImageFormat(4), 0);
  ASSERT_EQ(kxSetImageFlip(0), 0);
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  const std::vector<std::uint8_t> pixels = frame.Pixels();
  // Each quadrant is 160 x 120 in the frame, and these points lie at least 30 pixels from its
  // edges, clear of any blending where colours meet.
  for (const auto& [x, y] : {std::pair{40, 30}, {280, 30}, {40, 210}, {280, 210}}) {
    const Rgb seen = PixelAt(pixels, kWidth, kHeight, 3, false, x, y);
    const Rgb wanted = test_image::QuadrantColour(x, y, kWidth, kHeight);
    // JPEG and the scaling down from 1280 x 960 may change values slightly, so each channel may be
    // off by 12.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen[c], wanted[c], 12) << x << "," << y;
  }
}

// The name drops "big." because googletest allows no dot in a test name: big.png becomes png.
INSTANTIATE_TEST_SUITE_P(Formats, CardlibBigStill,
                         ::testing::Values("big.png", "big.jpg", "big.bmp"),
                         [](const auto& test) { return std::string(test.param).substr(4); });

// The string carries its own length, so zero bytes inside an image are written too. It returns
// void because ASSERT macros need that.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

struct BrokenImageCase {
  const char* name;
  // A std::string and not a char pointer, because the GIF bytes contain zeros that would cut a C
  // string short.
  std::string bytes;  // of the second image
  bool unpaced;
};

void PrintTo(const BrokenImageCase& c, std::ostream* os) {
  *os << c.name << (c.unpaced ? "_unpaced" : "_paced");
}

class CardlibSequenceFault : public KxTest,
                             public ::testing::WithParamInterface<BrokenImageCase> {};

// The run ends at the image that cannot be decoded, naming it, and the one before it is shown.
TEST_P(CardlibSequenceFault, EndsNamingTheImageAfterTheOneBefore) {
  const BrokenImageCase c = GetParam();
  TempDir dir;
  const Rgb red = {255, 0, 0};
  // The names say nothing of the format: the content decides.
  ASSERT_NO_FATAL_FAILURE(test_image::Write(test_image::Solid(64, 48, red), dir.File("0.png")));
  // The bytes stay those of a PNG while the name loses the extension that would tell it.
  ASSERT_EQ(std::rename(dir.File("0.png").c_str(), dir.File("shot000.img").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(WriteBytes(dir.File("shot001.img"), c.bytes));
  ASSERT_NO_FATAL_FAILURE(Open(dir.File("shot%03d.img"), c.unpaced));
  FrameBuffer frame(kWidth, kHeight, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  // The good image must still arrive, though the one after it is already known to be broken on
  // disk.
  EXPECT_EQ(PixelAt(frame.Pixels(), kWidth, kHeight, 3, true, 5, 5), red);
  // Finding out that the next image cannot be decoded may take longer than a grab waits (a
  // format the pipeline probes, on a busy machine): a grab that timed out is not the end, so the
  // grabs go on until the source says it ended.
  const Clock::time_point start = Clock::now();
  // Counts the grabs that succeed after the first. A paced run may show the image again while the
  // next one is being tried; an unpaced one must not.
  int shown_again = 0;
  while (kxSourceEnded() == 0 && SecondsSince(start) < 20)
    shown_again += kxGrabImage(frame.Bits()) == 0 ? 1 : 0;
  ASSERT_NE(kxSourceEnded(), 0) << "the run did not end at the broken image: " << kxLastError();
  if (c.unpaced) {
    EXPECT_EQ(shown_again, 0) << "unpaced, the first image is shown once";
  }
  // The full path is looked for, so a message that gives just the pattern or the first image
  // fails.
  EXPECT_NE(std::string(kxLastError()).find(dir.File("shot001.img")), std::string::npos)
      << kxLastError();
  EXPECT_EQ(kxLastErrorKind(), kxeUnreadable);
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
// A GIF of a 10 x 10 screen that ends before its first picture.
const std::string kGifWithoutPicture = std::string("GIF89a\x0a\0\x0a\0\0\0\0\x3b", 14);

INSTANTIATE_TEST_SUITE_P(
    Images, CardlibSequenceFault,
    ::testing::Values(BrokenImageCase{"PngSignatureAlone", kPngSignature, true},
                      BrokenImageCase{"PngSignatureAlone", kPngSignature, false},
                      BrokenImageCase{"PngOfGarbage", kPngSignature + std::string(200, 'x'), true},
                      BrokenImageCase{"JpegStartAlone", "\xff\xd8\xff", true},
                      BrokenImageCase{"GifWithoutPicture", kGifWithoutPicture, true},
                      BrokenImageCase{"NoPicture", "hello", true}),
    [](const auto& test) {
      // One name occurs both paced and unpaced, so the suffix is needed to keep the test names
      // unique.
      return std::string(test.param.name) + (test.param.unpaced ? "_unpaced" : "_paced");
    });

// An HTTP server on 127.0.0.1 that answers every request with one fixed reply.
class ReplyServer {
 public:
  // The socket listens before the thread starts, so the port is known and a client can connect as
  // soon as the constructor returns.
  explicit ReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = http_test::ListenOnLoopback(&port_);
    if (fd_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown makes a blocked accept4 fail, which ends Serve. The descriptor is closed after
  // the join, so its number cannot be reused while the thread still reads it.
  ~ReplyServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Uri(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Serve() {
    while (true) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      // The request up to its blank line, with a guard; then the reply, then the end.
      std::string request;
      char chunk[1024];
      pollfd ready{client, POLLIN, 0};
      // Stops at the blank line, after five seconds of silence or when the client closes. The
      // whole request is searched each time, because the blank line may be split over two reads.
      while (request.find("\r\n\r\n") == std::string::npos && poll(&ready, 1, 5000) > 0) {
        const ssize_t got = read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      if (write(client, reply_.data(), reply_.size()) < 0) {
        // the client went; the next one gets the same
      }
      close(client);
    }
  }

  std::string reply_;
  // Set in the constructor before the thread exists and not changed afterwards, so both threads
  // may read it without a lock.
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The length is taken from the body, so a body of "hello" is announced as 5 bytes and the client
// can tell a complete reply.
std::string HttpReply(const std::string& type, const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct NotVideoCase {
  const char* name;
  const char* type;
  const char* body;
  const char* said;  // what the reason says the server sent
};

void PrintTo(const NotVideoCase& c, std::ostream* os) {
  *os << c.name;
}

class CardlibNotVideo : public KxTest, public ::testing::WithParamInterface<NotVideoCase> {};

// Configuring succeeds, since the address is well formed; the refusal can come only from kxInit,
// once the server has answered. The whole message is compared, so its wording is part of what is
// tested.
TEST_P(CardlibNotVideo, ServerThatSendsNoVideoIsSaidSo) {
  const NotVideoCase c = GetParam();
  ReplyServer server(HttpReply(c.type, c.body));
  const std::string uri = server.Uri("/camera");
  ASSERT_EQ(kxConfigureSource(uri.c_str()), 0) << kxLastError();
  ASSERT_NE(kxInit(), 0) << "a start on no video";
  EXPECT_EQ(std::string(kxLastError()), "the server at " + uri + " sent " + c.said + ", not video");
  EXPECT_EQ(kxLastErrorKind(), kxeUnreadable);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CardlibNotVideo,
    ::testing::Values(NotVideoCase{"WebPage", "text/html; charset=utf-8",
                                   "<!DOCTYPE html><html><head><title>Login</title></head>"
                                   "<body><p>Please log in to see the camera.</p></body></html>",
                                   "a web page (text/html)"},
                      NotVideoCase{"Json", "application/json",
                                   "{\"error\": \"no such stream\", \"code\": 404}",
                                   "application/json"}),
    [](const auto& test) { return std::string(test.param.name); });

class CardlibVideoFile : public KxTest, public ::testing::WithParamInterface<bool> {};

// Counts the grabs that succeed before the end of a ten-frame clip, so a lost or repeated frame
// shows up in an unpaced run.
TEST_P(CardlibVideoFile, PlaysToTheEndOfTheFile) {
  const bool unpaced = GetParam();
  TempDir dir;
  const std::string path = dir.File("clip.avi");
  ASSERT_NO_FATAL_FAILURE(WriteVideo(path, 10));
  ASSERT_NO_FATAL_FAILURE(Open(path, unpaced));
  FrameBuffer frame(kWidth, kHeight, 3);
  int frames = 0;
  const Clock::time_point start = Clock::now();
  while (kxGrabImage(frame.Bits()) == 0 && SecondsSince(start) < 10) ++frames;
  // Tells a clip that played out from a loop stopped by a failed grab or by the ten-second limit.
  EXPECT_NE(kxSourceEnded(), 0);
  EXPECT_STREQ(kxLastError(), "end of stream");
  if (unpaced) {
    EXPECT_EQ(frames, 10) << "unpaced, no frame of a file is dropped";
  } else {
    // Playing in real time may drop frames between grabs, so a paced run is checked for a range
    // and not for a count.
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Pacing, CardlibVideoFile, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "unpaced" : "paced"; });

}  // namespace
}  // namespace cardlib_test
