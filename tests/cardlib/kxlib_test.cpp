// The card library's settings, refusals and life cycle.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kx_fixture.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

using CardlibSettings = KxTest;
using CardlibLifeCycle = KxTest;

// With no source open, grabs and setters must fail with a reason, while the getters report the
// defaults and kxExit succeeds, even twice.
TEST_F(CardlibLifeCycle, CallsBeforeInitFailHarmlessly) {
  // Large enough for one default frame of 230400 bytes, so a grab that wrongly delivered a picture
  // would fail the check without writing past the end.
  std::vector<std::uint8_t> buffer(320 * 240 * 3);
  EXPECT_EQ(kxExit(), 0);
  EXPECT_NE(kxGrabImage(buffer.data()), 0);
  EXPECT_STRNE(kxLastError(), "");
  EXPECT_NE(kxSetCaptureSize(160, 120), 0);
  EXPECT_NE(kxSetImageFormat(2), 0);
  EXPECT_NE(kxSetBCHS(1, 2, 3, 4), 0);
  EXPECT_NE(kxSetVideoRect(0, 0, 10, 10), 0);
  EXPECT_NE(kxSetVideoStandard(0), 0);
  EXPECT_NE(kxSetImageFlip(0), 0);
  std::uint16_t w = 0, h = 0;
  kxGetCaptureSize(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(kxGetImageFormat(), 4);
  EXPECT_EQ(kxExit(), 0);
}

TEST_F(CardlibLifeCycle, ExitThenInitAgainWorksAndRestoresDefaults) {
  // Sized for format 9, which needs 4 bytes per pixel: 307200 in all. The rounds below return to
  // format 4 and use less of it.
  std::vector<std::uint8_t> buffer(320 * 240 * 4);
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  // The refused call must leave the open source working, as the settings and the grab that follow
  // show.
  EXPECT_NE(kxInit(), 0) << "a second kxInit while open";
  ASSERT_EQ(kxSetBCHS(0, 10, 20, 30), 0);
  ASSERT_EQ(kxSetImageFormat(9), 0);
  ASSERT_EQ(kxGrabImage(buffer.data()), 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(kxExit(), 0);
    EXPECT_NE(kxGrabImage(buffer.data()), 0);
    // No source is configured again, so the configured one must outlive kxExit. The second round
    // repeats this on a library that has already been reopened once.
    ASSERT_EQ(kxInit(), 0) << kxLastError();
    EXPECT_EQ(kxGetImageFormat(), 4);
    int b = 0, c = 0, hue = 0, s = 0;
    kxGetBCHS(&b, &c, &hue, &s);
    EXPECT_EQ((std::array{b, c, hue, s}), (std::array{50, 50, 50, 50}));
    EXPECT_EQ(kxGrabImage(buffer.data()), 0) << kxLastError();
  }
}

// Tries devices, plain paths, a file address and an image pattern, each of which must fail with a
// reason and without a long wait.
TEST_F(CardlibLifeCycle, SourcesThatCannotOpenFailInitWithinBoundedTime) {
  TempDir dir;
  const std::vector<std::string> sources = {"/dev/video99",
                                            "/dev/null",
                                            dir.File("missing.png"),
                                            dir.File("missing.avi"),
                                            "file://" + dir.File("missing.avi"),
                                            dir.File("missing%03d.png")};
  for (const std::string& source : sources) {
    // Configuring looks at the form of the text, so it accepts names that do not exist; kxInit is
    // where they fail.
    ASSERT_EQ(kxConfigureSource(source.c_str()), 0) << source;
    const Clock::time_point start = Clock::now();
    EXPECT_NE(kxInit(), 0) << source;
    EXPECT_LT(SecondsSince(start), 7.0) << source;
    EXPECT_STRNE(kxLastError(), "") << source;
    // Also called after a failed kxInit, so each source starts from a closed library.
    kxExit();
  }
  // Everything was freed: a good source opens after the failures.
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  std::vector<std::uint8_t> buffer(320 * 240 * 3);
  EXPECT_EQ(kxGrabImage(buffer.data()), 0) << kxLastError();
}

// Covers an empty text, a missing or unknown pattern name, and file patterns with two numbers or
// with a conversion other than a number.
TEST_F(CardlibLifeCycle, ConfigurationRefusesTextsThatNameNoSource) {
  for (const char* text : {"", "test:", "test:no-such-pattern", "a%d_%d.png", "a%s%d.png"}) {
    EXPECT_NE(kxConfigureSource(text), 0) << text;
    EXPECT_STRNE(kxLastError(), "") << text;
  }
  // Kept out of the loop because the loop streams its text into the failure message, which must
  // not be done with a null pointer.
  EXPECT_NE(kxConfigureSource(nullptr), 0);
}

// The program chooses its advice by the kind of failure, so each kind must come from where the
// failure happens, whichever part (our checks, the decoder, the device) noticed it first.
TEST_F(CardlibLifeCycle, FailuresTellTheirKind) {
  TempDir dir;
  const std::string corrupt_video = dir.File("corrupt.avi");
  const std::string corrupt_image = dir.File("corrupt.png");
  for (const std::string& path : {corrupt_video, corrupt_image}) {
    std::ofstream out(path, std::ios::binary);
    // Gives the same bytes on each run, starting 0, 138, 25, so a decoder cannot pass or fail by
    // chance. Both files get the same content under different extensions.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) % 251));
  }
  struct Case {
    std::string source;
    KxErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"/dev/video99", kxeNotFound},
      {dir.File("missing.png"), kxeNotFound},
      {dir.File("missing.avi"), kxeNotFound},
      {"file://" + dir.File("missing.avi"), kxeNotFound},
      {dir.File("missing%03d.png"), kxeNotFound},
      {dir.File("."), kxeUnreadable},  // a directory
      {corrupt_video, kxeUnreadable},
      {corrupt_image, kxeUnreadable},
      {"file://" + corrupt_video, kxeUnreadable},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kxConfigureSource(c.source.c_str()), 0) << c.source;
    // The source texts are all accepted when configured, so the kind read next comes from the open
    // itself.
    EXPECT_NE(kxInit(), 0) << c.source;
    EXPECT_EQ(kxLastErrorKind(), c.kind) << c.source << ": " << kxLastError();
    kxExit();
  }
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  // A successful open must clear the kind left by the failure before it.
  EXPECT_EQ(kxLastErrorKind(), kxeNone);
  // A refused setting is neither a missing nor an unreadable source, so it falls under the general
  // kind.
  EXPECT_NE(kxSetImageFormat(3), 0);
  EXPECT_EQ(kxLastErrorKind(), kxeOther);
}

// Separates a text of the wrong form, which has the general kind, from a well-formed one naming a
// pattern that does not exist, which counts as not found.
TEST_F(CardlibLifeCycle, RefusedSourceTextsTellTheirKind) {
  const std::vector<std::pair<std::string, KxErrorKind>> cases = {
      {"", kxeOther},
      {"a%d_%d.png", kxeOther},
      {"test:no-such-pattern", kxeNotFound},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_NE(kxConfigureSource(text.c_str()), 0) << text;
    EXPECT_EQ(kxLastErrorKind(), kind) << text << ": " << kxLastError();
  }
}

TEST_F(CardlibLifeCycle, UnknownTestPatternListsTheKnownOnes) {
  ASSERT_NE(kxConfigureSource("test:no-such-pattern"), 0);
  const std::string reason = kxLastError();
  for (const char* name : {"smpte", "ball", "snow", "checkers-8", "smpte-rp-219"})
    EXPECT_NE(reason.find(name), std::string::npos) << name << " missing from: " << reason;
  // The reason must hold the names itself and not send the user to GStreamer's command-line tool
  // for them.
  EXPECT_EQ(reason.find("gst-inspect"), std::string::npos) << reason;
}

TEST_F(CardlibLifeCycle, ADirectoryIsRefusedAlikeWithOrWithoutItsSlash) {
  for (const std::string text : {"/tmp", "/tmp/"}) {
    // There is no kxExit between the rounds, so a failed kxInit must by itself leave the library
    // ready to be configured again.
    ASSERT_EQ(kxConfigureSource(text.c_str()), 0) << text << ": " << kxLastError();
    EXPECT_NE(kxInit(), 0) << text;
    EXPECT_EQ(kxLastErrorKind(), kxeUnreadable) << text;
    // The text is quoted as it was given, so the second message must keep the closing slash.
    EXPECT_EQ(std::string(kxLastError()), "'" + text + "' is a directory, not a file");
  }
}

TEST_F(CardlibSettings, DefaultsAfterInit) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  std::uint16_t w = 0, h = 0;
  kxGetCaptureSize(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // The framing values start at -5 and the rectangle below at ones, none of which is a default, so
  // a getter that leaves its outputs untouched fails.
  int b = 0, c = 0, hue = 0, s = 0, fh = -5, fv = -5;
  kxGetBCHS(&b, &c, &hue, &s);
  EXPECT_EQ((std::array{b, c, hue, s}), (std::array{50, 50, 50, 50}));
  kxGetVideoFraming(&fh, &fv);
  EXPECT_EQ(fh, 0);
  EXPECT_EQ(fv, 0);
  std::array<int, 4> rect{1, 1, 1, 1};
  kxGetVideoRect(rect.data());
  EXPECT_EQ(rect, (std::array{0, 0, 0, 0}));
  // The order must match the expected list below: 4 is the image format, -1 the horizontal filter,
  // 2 the capture mode. An array compare checks them in one go.
  const std::array<int, 11> values = {
      kxGetImageFormat(),    kxGetVideoStandard(),   kxGetVideoSource(),  kxGetHorizontalFilter(),
      kxGetField(),          kxGetCaptureMode(),     kxGetAcqInterlace(), kxGetImageFlip(),
      kxGetErrorDiffusion(), kxGetAdaptSourceSize(), kxSourceEnded()};
  EXPECT_EQ(values, (std::array{4, 1, 0, -1, 0, 2, 0, 1, 0, 1, 0}));
}

// One row of the table test: a setter and getter for a single value, with values to accept and
// values to refuse. Settings that share a call are wrapped so that each looks like a single one.
struct SettingCase {
  const char* name;
  std::function<int(int)> set;
  std::function<int()> get;
  std::vector<int> accepted;
  std::vector<int> refused;
};

int Brightness() {
  int v[4];
  kxGetBCHS(&v[0], &v[1], &v[2], &v[3]);
  return v[0];
}
int Saturation() {
  int v[4];
  kxGetBCHS(&v[0], &v[1], &v[2], &v[3]);
  return v[3];
}
// Index 0 is the horizontal value and 1 the vertical one, in the order kxGetVideoFraming fills
// them.
int Framing(int which) {
  int v[2];
  kxGetVideoFraming(&v[0], &v[1]);
  return v[which];
}

// Each accepted value must read back, and each refused one must leave the last accepted value in
// place.
TEST_F(CardlibSettings, EveryAcceptedValueReadsBackAndRefusedOnesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  // The repeated 1 checks that setting a value already in force succeeds.
  const std::vector<int> on_off = {0, 1, 1, 0};
  const std::vector<int> not_on_off = {2, -1};
  // Most settings refuse -1, but the horizontal filter takes it as a real value. For colour and
  // framing it means "leave alone", so it stands in neither list and their refused values start at
  // -2 or lower.
  const std::vector<SettingCase> cases = {
      {"ImageFormat", kxSetImageFormat, kxGetImageFormat, {2, 9, 4}, {0, 1, 3, 5, 8, 10, -1}},
      {"VideoStandard", kxSetVideoStandard, kxGetVideoStandard, {0, 1}, {2, -1}},
      {"VideoSource", kxSetVideoSource, kxGetVideoSource, {1, 0}, {2, -1}},
      {"HorizontalFilter",
       kxSetHorizontalFilter,
       kxGetHorizontalFilter,
       {0, 1, 2, 3, 4, -1},
       {-2, 5}},
      {"Field", kxSetField, kxGetField, {1, 0}, {2, -1}},
      {"CaptureMode", kxSetCaptureMode, kxGetCaptureMode, {0, 1, 2}, {3, -1}},
      {"AcqInterlace", kxSetAcqInterlace, kxGetAcqInterlace, {1, 0}, {2, -1}},
      {"ImageFlip", kxSetImageFlip, kxGetImageFlip, on_off, not_on_off},
      {"ErrorDiffusion", kxSetErrorDiffusion, kxGetErrorDiffusion, on_off, not_on_off},
      {"AdaptSourceSize", kxSetAdaptSourceSize, kxGetAdaptSourceSize, on_off, not_on_off},
      {"Brightness",
       [](int v) { return kxSetBCHS(v, -1, -1, -1); },
       Brightness,
       {0, 37, 100},
       {-2, 101}},
      {"Saturation",
       [](int v) { return kxSetBCHS(-1, -1, -1, v); },
       Saturation,
       {100, 0, 63},
       {-7, 1000}},
      {"HorzCenter",
       [](int v) { return kxSetVideoFraming(v, -1); },
       [] { return Framing(0); },
       {0, 12, 65535},
       {-2, 65536}},
      {"VertCenter",
       [](int v) { return kxSetVideoFraming(-1, v); },
       [] { return Framing(1); },
       {3, 0},
       {-100}},
  };
  for (const SettingCase& c : cases) {
    for (int v : c.accepted) {
      EXPECT_EQ(c.set(v), 0) << c.name << " " << v << ": " << kxLastError();
      EXPECT_EQ(c.get(), v) << c.name;
    }
    // Read after the accepted values, so it is the last of them: 4 for the image format, whose
    // list ends with 4.
    const int kept = c.get();
    for (int v : c.refused) {
      EXPECT_NE(c.set(v), 0) << c.name << " " << v;
      EXPECT_EQ(c.get(), kept) << c.name << " after refusing " << v;
    }
  }
}

TEST_F(CardlibSettings, MinusOneLeavesAColourValueOrAFramingValueAlone) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  ASSERT_EQ(kxSetBCHS(10, 20, 30, 40), 0);
  ASSERT_EQ(kxSetBCHS(-1, -1, -1, 99), 0);
  ASSERT_EQ(kxSetBCHS(-1, 21, -1, -1), 0);
  // Brightness 11 is valid but 300 is out of range. Were values stored one by one, brightness
  // would already be 11 when the call failed; the check below expects the old 10.
  EXPECT_NE(kxSetBCHS(11, -1, 300, -1), 0) << "one bad value refuses them all";
  int b = 0, c = 0, h = 0, s = 0;
  kxGetBCHS(&b, &c, &h, &s);
  // Each value comes from the last call that set it: 10 and 30 from the first, 99 from the second,
  // 21 from the third.
  EXPECT_EQ((std::array{b, c, h, s}), (std::array{10, 21, 30, 99}));
  ASSERT_EQ(kxSetVideoFraming(7, 8), 0);
  ASSERT_EQ(kxSetVideoFraming(-1, 9), 0);
  EXPECT_EQ(Framing(0), 7);
  EXPECT_EQ(Framing(1), 9);
}

TEST_F(CardlibSettings, CaptureSizeAndImageFormatRefuseFrameBuffersBeyondTheLimit) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));
  struct Size {
    std::uint16_t w, h;
    bool ok;
  };
  // At 24 bits 65535 x 1365 is the tallest frame buffer whose bit count fits in 31 bits.
  const std::vector<Size> sizes = {{1, 1, true},         {321, 240, true},     {0, 240, false},
                                   {320, 0, false},      {0, 0, false},        {65535, 1365, true},
                                   {65535, 1366, false}, {65535, 65535, false}};
  // Reads the size before each attempt, since a refusal must keep both numbers: after 321 x 240,
  // the refused 0 x 240 must leave the width at 321.
  for (const Size& size : sizes) {
    std::uint16_t before_w = 0, before_h = 0, w = 0, h = 0;
    kxGetCaptureSize(&before_w, &before_h);
    EXPECT_EQ(kxSetCaptureSize(size.w, size.h) == 0, size.ok) << size.w << " x " << size.h;
    kxGetCaptureSize(&w, &h);
    EXPECT_EQ(w, size.ok ? size.w : before_w);
    EXPECT_EQ(h, size.ok ? size.h : before_h);
  }
  // Set again so that the format checks do not depend on which size the table accepted last.
  ASSERT_EQ(kxSetCaptureSize(65535, 1365), 0);
  // The limit counts bits, so it depends on the format too: 65535 * 1365 * 32 is about 2.86
  // thousand million and too large, while at 16 bits it is about 1.43 thousand million and fits.
  EXPECT_NE(kxSetImageFormat(9), 0) << "32 bits would not fit at this size";
  EXPECT_EQ(kxGetImageFormat(), 4);
  EXPECT_EQ(kxSetImageFormat(2), 0);
}

// The limits are those of the source, not of the 320 x 240 capture size, so a right edge of 330 is
// accepted.
TEST_F(CardlibSettings, VideoRectIsLeftTopRightBottomInsideTheSource) {
  ASSERT_NO_FATAL_FAILURE(Open("test:smpte"));  // 640 x 480
  ASSERT_EQ(kxSetVideoRect(10, 20, 330, 260), 0) << kxLastError();
  // In order: no width, bottom above top, a negative edge, one pixel too wide and one too high.
  const std::vector<std::array<int, 4>> refused = {
      {5, 5, 5, 10}, {5, 5, 10, 4}, {-1, 0, 10, 10}, {0, 0, 641, 480}, {0, 0, 640, 481}};
  for (const auto& r : refused) EXPECT_NE(kxSetVideoRect(r[0], r[1], r[2], r[3]), 0) << r[2];
  std::array<int, 4> rect{};
  kxGetVideoRect(rect.data());
  EXPECT_EQ(rect, (std::array{10, 20, 330, 260}));
  // Right and bottom lie one past the last pixel, so 640 and 480 are valid and take in the whole
  // source.
  ASSERT_EQ(kxSetVideoRect(0, 0, 640, 480), 0);
  // Four zeros are accepted although an empty rectangle is otherwise refused: they bring back the
  // state that kxInit leaves.
  ASSERT_EQ(kxSetVideoRect(0, 0, 0, 0), 0);
  kxGetVideoRect(rect.data());
  EXPECT_EQ(rect, (std::array{0, 0, 0, 0}));
}

}  // namespace
}  // namespace cardlib_test
