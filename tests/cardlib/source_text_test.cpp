/*
 * Checks ParseSource on accepted and refused texts, with most of the weight on percent signs in
 * file names, and FormatSequencePath on the patterns that such names form. The table feeds one
 * parameterised body: a refused row must leave a non-empty Failure, an accepted one must match in
 * kind and location. The location of a sequence is expected as the unformatted pattern, and the
 * formatting test covers separately what becomes of it.
 */
#include "cardlib/source_text.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace cardlib {
namespace {

struct TextCase {
  std::string text;
  bool ok;
  SourceKind kind;
  std::string location;
};

// Has to share a namespace with TextCase, or GoogleTest will not find it and will print the bytes
// of a failing row.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class CardlibSourceText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CardlibSourceText, Classifies) {
  const TextCase& c = GetParam();
  SourceChoice choice;
  Failure error;
  // Stops the row on a wrong verdict, since neither set of checks below would mean anything then.
  ASSERT_EQ(ParseSource(c.text, &choice, &error), c.ok) << c.text << ": " << error.reason;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(choice.kind, c.kind) << c.text;
  EXPECT_EQ(choice.location, c.location) << c.text;
}

// Percent signs pair up from the left: in "%%d_%d.png" the first two are a literal sign and one
// number remains, while "100%%d.png" holds no number at all and is a still. A stray sign is
// accepted when there is no number, as in "clip%", but refused beside one, as in "%d%". Two width
// digits after the zero flag pass (%012d), three do not (%0123d).
INSTANTIATE_TEST_SUITE_P(
    Sources, CardlibSourceText,
    ::testing::Values(
        TextCase{"/dev/video0", true, SourceKind::kDevice, "/dev/video0"},
        TextCase{"/dev/v4l/by-id/usb-cam", true, SourceKind::kDevice, "/dev/v4l/by-id/usb-cam"},
        TextCase{"clip.mp4", true, SourceKind::kFile, "clip.mp4"},
        TextCase{"/tmp/a b!c ! videotestsrc \"q\" 'x'.mkv", true, SourceKind::kFile,
                 "/tmp/a b!c ! videotestsrc \"q\" 'x'.mkv"},
        TextCase{"rtsp://camera.local/stream", true, SourceKind::kUri,
                 "rtsp://camera.local/stream"},
        TextCase{"file:///tmp/clip.avi", true, SourceKind::kUri, "file:///tmp/clip.avi"},
        TextCase{"file:///tmp/picture.png", true, SourceKind::kStill, "file:///tmp/picture.png"},
        TextCase{"picture.PNG", true, SourceKind::kStill, "picture.PNG"},
        TextCase{"shots/photo.jpeg", true, SourceKind::kStill, "shots/photo.jpeg"},
        TextCase{"photo.jpg!", true, SourceKind::kFile, "photo.jpg!"},
        TextCase{"frames/%03d.png", true, SourceKind::kSequence, "frames/%03d.png"},
        TextCase{"f%d.jpg", true, SourceKind::kSequence, "f%d.jpg"},
        TextCase{"50%%_%2d.png", true, SourceKind::kSequence, "50%%_%2d.png"},
        TextCase{"%s.png", true, SourceKind::kStill, "%s.png"},
        TextCase{"%d_%d.png", false, SourceKind::kSequence, ""},
        TextCase{"%d_%s.png", false, SourceKind::kSequence, ""},
        TextCase{"%123d.png", false, SourceKind::kSequence, ""},
        TextCase{"%0123d.png", false, SourceKind::kSequence, ""},
        TextCase{"a%5%d.png", false, SourceKind::kSequence, ""},  // a %d right after a bad '%'
        TextCase{"%d%", false, SourceKind::kSequence, ""},
        TextCase{"%012d.png", true, SourceKind::kSequence, "%012d.png"},
        TextCase{"%%d_%d.png", true, SourceKind::kSequence, "%%d_%d.png"},
        TextCase{"100%%d.png", true, SourceKind::kStill, "100%%d.png"},
        TextCase{"100%.png", true, SourceKind::kStill, "100%.png"},
        TextCase{"%-2d.png", true, SourceKind::kStill, "%-2d.png"},
        TextCase{"clip%", true, SourceKind::kFile, "clip%"},
        TextCase{"test:smpte", true, SourceKind::kTest, "smpte"},
        TextCase{"test:ball", true, SourceKind::kTest, "ball"},
        TextCase{"test:", false, SourceKind::kTest, ""}, TextCase{"", false, SourceKind::kFile, ""},
        // A directory is found out when it is opened, with or without the slash.
        TextCase{"frames/", true, SourceKind::kFile, "frames/"}));

TEST(CardlibSequencePath, FormatsTheIndexLikePrintf) {
  EXPECT_EQ(FormatSequencePath("frames/%03d.png", 7), "frames/007.png");
  EXPECT_EQ(FormatSequencePath("f%d.png", 12), "f12.png");
  EXPECT_EQ(FormatSequencePath("f%2d.png", 3), "f 3.png");
  EXPECT_EQ(FormatSequencePath("50%%_%02d.png", 1234), "50%_1234.png");
  // The leading pair becomes one sign and the d after it stays plain text, so 7 goes to the later
  // %d.
  EXPECT_EQ(FormatSequencePath("%%d_%d%%", 7), "%d_7%");
  EXPECT_EQ(FormatSequencePath("%012d", 5), "000000000005");
  // A zero flag without a width has nothing to pad, so the index comes out bare.
  EXPECT_EQ(FormatSequencePath("%0d.png", 5), "5.png");
}

}  // namespace
}  // namespace cardlib
