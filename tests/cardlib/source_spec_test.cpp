/*
 * Checks the sorting of a source text into a kind and a location, and the filling of a frame index
 * into a sequence pattern. The table rows run one by one through a single parameterised body,
 * which compares the verdict first and then either the error text or the parsed result. Rows share
 * no state, so a new case is just a new row.
 */
#include "source_spec.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace cardlib {
namespace {

struct SpecCase {
  std::string text;
  bool ok;
  // Not compared when ok is false, because the test body returns before it looks at kind or
  // location.
  SourceKind kind;
  std::string location;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SpecCase; without it a failing row would be printed as raw bytes.
void PrintTo(const SpecCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class CardlibSourceSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(CardlibSourceSpec, Classifies) {
  const SpecCase& c = GetParam();
  SourceSpec spec;
  std::string error;
  // An assertion, so that a wrong verdict ends the row here and the checks below never read a spec
  // from a refused text.
  ASSERT_EQ(ParseSourceSpec(c.text, &spec, &error), c.ok) << c.text << ": " << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(spec.kind, c.kind) << c.text;
  EXPECT_EQ(spec.location, c.location) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CardlibSourceSpec,
    ::testing::Values(
        SpecCase{"/dev/video0", true, SourceKind::kDevice, "/dev/video0"},
        SpecCase{"/dev/v4l/by-id/usb-cam", true, SourceKind::kDevice, "/dev/v4l/by-id/usb-cam"},
        SpecCase{"clip.mp4", true, SourceKind::kFile, "clip.mp4"},
        SpecCase{"/tmp/a b!c ! videotestsrc \"q\" 'x'.mkv", true, SourceKind::kFile,
                 "/tmp/a b!c ! videotestsrc \"q\" 'x'.mkv"},
        SpecCase{"rtsp://camera.local/stream", true, SourceKind::kUri,
                 "rtsp://camera.local/stream"},
        SpecCase{"file:///tmp/clip.avi", true, SourceKind::kUri, "file:///tmp/clip.avi"},
        SpecCase{"file:///tmp/picture.png", true, SourceKind::kStill, "file:///tmp/picture.png"},
        SpecCase{"picture.PNG", true, SourceKind::kStill, "picture.PNG"},
        SpecCase{"shots/photo.jpeg", true, SourceKind::kStill, "shots/photo.jpeg"},
        SpecCase{"photo.jpg!", true, SourceKind::kFile, "photo.jpg!"},
        SpecCase{"frames/%03d.png", true, SourceKind::kSequence, "frames/%03d.png"},
        SpecCase{"f%d.jpg", true, SourceKind::kSequence, "f%d.jpg"},
        SpecCase{"50%%_%2d.png", true, SourceKind::kSequence, "50%%_%2d.png"},
        SpecCase{"%s.png", true, SourceKind::kStill, "%s.png"},
        SpecCase{"%d_%d.png", false, SourceKind::kSequence, ""},
        SpecCase{"%d_%s.png", false, SourceKind::kSequence, ""},
        SpecCase{"%123d.png", false, SourceKind::kSequence, ""},
        SpecCase{"test:smpte", true, SourceKind::kTest, "smpte"},
        SpecCase{"test:ball", true, SourceKind::kTest, "ball"},
        SpecCase{"test:", false, SourceKind::kTest, ""}, SpecCase{"", false, SourceKind::kFile, ""},
        SpecCase{"frames/", false, SourceKind::kFile, ""}));

// A width is a minimum: 7 under %03d gives 007, 3 under %2d is padded with a space, and 1234 under
// %02d keeps its four digits.
TEST(CardlibSequencePath, FormatsTheIndexLikePrintf) {
  EXPECT_EQ(FormatSequencePath("frames/%03d.png", 7), "frames/007.png");
  EXPECT_EQ(FormatSequencePath("f%d.png", 12), "f12.png");
  EXPECT_EQ(FormatSequencePath("f%2d.png", 3), "f 3.png");
  EXPECT_EQ(FormatSequencePath("50%%_%02d.png", 1234), "50%_1234.png");
}

}  // namespace
}  // namespace cardlib
