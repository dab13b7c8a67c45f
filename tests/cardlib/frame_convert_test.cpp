/*
 * Checks the frame conversion pixel by pixel: small synthetic images go through `FrameConverter`,
 * and the output is compared with source coordinates or colour values worked out by hand. In most
 * tests an `Image` supplies a view, `OneToOne` or `Station` supplies settings, and the local
 * `Convert` runs a new converter on a guarded buffer and returns an `Output`, whose accessors undo
 * the packing and row order. Parameterised suites repeat one body over layouts, colours, filters,
 * fields and balance values. The last tests sample a picture down to the pixels a frame needs and
 * require either the same bytes as the whole picture gives or a refusal that leaves the buffer
 * alone.
 */
#include "cardlib/frame_convert.h"
#include "cardlib/sample_grid.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace cardlib {
namespace {

using Rgb = std::array<int, 3>;

// Components stand in the order red, green, blue, from 0 to 255. In memory blue comes first, so
// `Image::Set` and `Output::At` reverse the order.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// A BGRx source image with a few bytes of row padding, as GStreamer may deliver it.
struct Image {
  // The constructor relies on this declaration order: `bytes` is sized from `stride`, so `stride`
  // has to be initialised before it.
  int width, height, stride;
  std::vector<std::uint8_t> bytes;

  // Each row is 8 bytes longer than its pixels, so code that takes the stride for `width * 4`
  // reads shifted rows. The 0x55 fill stays in the padding and in every pixel's fourth byte, which
  // lets a test notice when either leaks into the output.
  Image(int w, int h) : width(w), height(h), stride(w * 4 + 8), bytes(stride * h, 0x55) {}
  void Set(int x, int y, Rgb c) {
    // Rows are found by stride, not by width: in a 5-pixel-wide image the stride is 28, so pixel
    // (2, 1) starts at byte 28 + 8 = 36. The fourth byte is left as it was.
    std::uint8_t* p = &bytes[y * stride + x * 4];
    p[0] = static_cast<std::uint8_t>(c[2]);
    p[1] = static_cast<std::uint8_t>(c[1]);
    p[2] = static_cast<std::uint8_t>(c[0]);
  }
  void Fill(Rgb c) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Set(x, y, c);
  }
  // The view points into `bytes` without owning it, so the image has to outlive every use of the
  // view.
  FrameView View() const { return {bytes.data(), width, height, stride, PixelOrder::kBGRx}; }
};

// Every source pixel a different colour, so that any misplaced pixel shows.
Image Numbered(int w, int h) {
  // `Set` narrows each component to a byte while `NumberedAt` returns plain ints, so the two agree
  // only while values stay below 256. Red, x * 10 + 1, allows columns up to 25; the largest image
  // used here is 8 by 8.
  Image image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.Set(x, y, {x * 10 + 1, y * 10 + 2, x + y + 3});
  return image;
}
// Has to use the same formula as `Numbered`, since it gives the expected colour of source pixel
// (x, y).
Rgb NumberedAt(int x, int y) {
  return {x * 10 + 1, y * 10 + 2, x + y + 3};
}

// Keeps the settings beside the bytes because the same bytes mean different pixels depending on
// width, packing and row order.
struct Output {
  ConvertSettings settings;
  std::vector<std::uint8_t> bytes;

  // Takes y counted from the top of the picture whichever way the rows are stored: with height 3
  // and bottom-up rows, y = 0 is read from stored row 2. It suits 3 and 4 bytes per pixel;
  // two-byte pixels are read with `Word`.
  Rgb At(int x, int y) const {
    const int bpp = settings.bytes_per_pixel;
    const int row = settings.bottom_up ? settings.height - 1 - y : y;
    // Rows are taken to follow each other without padding, even when their length is not a
    // multiple of 4.
    const std::uint8_t* p = &bytes[(row * settings.width + x) * bpp];
    return {p[2], p[1], p[0]};
  }
  // Reads a 16-bit pixel with the low byte first: the bytes 0x00, 0x7C give 0x7C00. The row is
  // turned round as in `At`.
  int Word(int x, int y) const {
    const int row = settings.bottom_up ? settings.height - 1 - y : y;
    const std::uint8_t* p = &bytes[(row * settings.width + x) * 2];
    return p[0] | p[1] << 8;
  }
};

constexpr std::size_t kGuard = 64;

// Converts and checks that not one byte beyond the frame buffer was touched.
Output Convert(const FrameView& src, ConvertSettings settings) {
  // A new converter for each call keeps one conversion from depending on the settings or frames of
  // an earlier one.
  FrameConverter converter;
  const std::size_t size =
      static_cast<std::size_t>(settings.width) * settings.height * settings.bytes_per_pixel;
  std::vector<std::uint8_t> buffer(size + kGuard, 0xAB);
  converter.Convert(src, settings, buffer.data());
  // `EXPECT_EQ` is needed here because the `ASSERT_` macros return without a value, which does not
  // compile in a function returning `Output`.
  for (std::size_t i = size; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], 0xAB) << "byte " << i - size << " after the frame buffer was written";
  // The guard bytes go before the result is handed out, so that callers can loop over `bytes` or
  // compare it whole with a buffer of exactly the frame's size.
  buffer.resize(size);
  return {settings, buffer};
}

// Sets only the size and packing; all else keeps the defaults of `ConvertSettings`, bottom-up rows
// among them. Whether the result really is 1:1 depends on the source having the same size.
ConvertSettings OneToOne(int w, int h, int bpp = 3) {
  ConvertSettings s;
  s.width = w;
  s.height = h;
  s.bytes_per_pixel = bpp;
  return s;
}

struct LayoutCase {
  int bytes_per_pixel;
  bool bottom_up;
};

// gtest finds this overload through the namespace of its argument, so it has to stay in the
// namespace of `LayoutCase`. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.bytes_per_pixel << "_bytes_" << (c.bottom_up ? "bottom_up" : "top_down");
}

class CardlibLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CardlibLayout, PixelsLandInTheirPlaceAndRowOrder) {
  const LayoutCase c = GetParam();
  const Image image = Numbered(5, 3);  // 5 * 3 bytes: rows not a multiple of 4
  ConvertSettings s = OneToOne(5, 3, c.bytes_per_pixel);
  s.bottom_up = c.bottom_up;
  const Output out = Convert(image.View(), s);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(out.At(x, y), NumberedAt(x, y)) << x << "," << y;
  // The first bytes in memory are the bottom row when bottom-up.
  const int first_row = c.bottom_up ? 2 : 0;
  // Checks the memory order directly, without the row flip in `At`. The first byte is the blue of
  // column 0: 0 + 2 + 3 = 5 when bottom-up, 3 when top-down.
  EXPECT_EQ(out.bytes[0], NumberedAt(0, first_row)[2]);
  // The source holds 0x55 in its fourth bytes and the buffer starts as 0xAB, so zeros here prove
  // that the converter writes this byte itself, neither copying nor skipping it.
  if (c.bytes_per_pixel == 4) {
    for (std::size_t i = 3; i < out.bytes.size(); i += 4) ASSERT_EQ(out.bytes[i], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Packing, CardlibLayout,
                         ::testing::Values(LayoutCase{3, true}, LayoutCase{3, false},
                                           LayoutCase{4, true}, LayoutCase{4, false}));

TEST(CardlibConvert, ReadsRgbFramesOfAnInProcessSource) {
  const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};  // 2 x 1, R G B
  // The stride is 6, two pixels of three bytes with no padding. The source has red first while the
  // output has blue first, so the converter must swap the two.
  const Output out = Convert({rgb.data(), 2, 1, 6, PixelOrder::kRGB}, OneToOne(2, 1));
  EXPECT_EQ(out.At(0, 0), (Rgb{10, 20, 30}));
  EXPECT_EQ(out.At(1, 0), (Rgb{40, 50, 60}));
}

// The expected word has red in bits 10 to 14, green in bits 5 to 9 and blue in bits 0 to 4. The
// top bit stays clear, so white is 0x7FFF and not 0xFFFF.
struct WordCase {
  Rgb colour;
  int word;
};

void PrintTo(const WordCase& c, std::ostream* os) {
  *os << "word_" << std::hex << c.word;
}

class CardlibFiveFiveFive : public ::testing::TestWithParam<WordCase> {};

TEST_P(CardlibFiveFiveFive, PureColoursGiveExactWordsWithAndWithoutDiffusion) {
  Image image(6, 4);
  image.Fill(GetParam().colour);
  // Components of 0 and 255 fall exactly on the 5-bit levels 0 and 31. Diffusion then has no error
  // to pass on, and both runs must give the same words.
  for (bool dither : {false, true}) {
    ConvertSettings s = OneToOne(6, 4, 2);
    s.dither = dither;
    const Output out = Convert(image.View(), s);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(out.Word(x, y), GetParam().word) << "dither " << dither;
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, CardlibFiveFiveFive,
                         ::testing::Values(WordCase{kRed, 0x7C00}, WordCase{kGreen, 0x03E0},
                                           WordCase{kBlue, 0x001F}, WordCase{kWhite, 0x7FFF},
                                           WordCase{kBlack, 0x0000}));

TEST(CardlibConvert, ErrorDiffusionMixesNeighbouringLevelsToKeepTheMean) {
  Image image(64, 8);
  image.Fill({100, 100, 100});  // between two 5-bit levels (98.7 and 106.9)
  ConvertSettings s = OneToOne(64, 8, 2);
  const Output plain = Convert(image.View(), s);
  s.dither = true;
  const Output diffused = Convert(image.View(), s);
  double sum = 0;
  bool mixed = false;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) {
      // Without diffusion a flat colour has to stay flat: every pixel rounds to the same level.
      EXPECT_EQ(plain.Word(x, y), plain.Word(0, 0));
      // Red is the top field and the bit above it is clear, so the shift alone isolates it. Levels
      // are scaled back by 255 / 31: level 12 becomes 98.7 and level 13 becomes 106.9.
      const int red5 = diffused.Word(x, y) >> 10;
      sum += red5 * 255.0 / 31;
      mixed = mixed || diffused.Word(x, y) != diffused.Word(0, 0);
    }
  EXPECT_TRUE(mixed);
  // The tolerance is tight enough to tell diffusion from plain rounding, which would give 98.7
  // everywhere and miss 100 by 1.3. About one pixel in six has to take level 13 for the mean to
  // come out right.
  EXPECT_NEAR(sum / (64 * 8), 100.0, 1.0);
}

TEST(CardlibConvert, FramingMovesThePictureAndRepeatsTheEdgeBeyondTheSource) {
  const Image image = Numbered(6, 4);
  ConvertSettings s = OneToOne(6, 4);
  s.framing_h = 2;
  s.framing_v = 1;
  const Output out = Convert(image.View(), s);
  // Framing is added to the source position, so output (0, 0) shows source (2, 1) and the picture
  // moves left and up.
  EXPECT_EQ(out.At(0, 0), NumberedAt(2, 1));
  EXPECT_EQ(out.At(3, 2), NumberedAt(5, 3));
  // No black border comes in: it would count as dark pixels.
  EXPECT_EQ(out.At(4, 0), NumberedAt(5, 1));
  // Column 5 + 2 = 7 lies past the last source column and is held at 5; row 2 + 1 = 3 is still
  // inside. In the next check it is the row, 3 + 1 = 4, that is held at 3.
  EXPECT_EQ(out.At(5, 2), NumberedAt(5, 3));
  EXPECT_EQ(out.At(0, 3), NumberedAt(2, 3));
}

TEST(CardlibConvert, VideoRectCropsTheSource) {
  const Image image = Numbered(8, 6);
  ConvertSettings s = OneToOne(3, 2);
  // Right and bottom are exclusive: 5 - 2 = 3 columns and 3 - 1 = 2 rows, exactly the output size,
  // so no scaling mixes in.
  s.rect = {2, 1, 5, 3};  // left, top, right, bottom
  const Output out = Convert(image.View(), s);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.At(x, y), NumberedAt(x + 2, y + 1));
}

TEST(CardlibConvert, WithoutAdaptingTheCentreIsCutAtOneToOne) {
  const Image image = Numbered(8, 8);
  ConvertSettings s = OneToOne(4, 4);
  s.adapt = false;
  // The cut starts at (8 - 4) / 2 = 2 in both directions, hence the offset of 2 in the expected
  // coordinates.
  const Output out = Convert(image.View(), s);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.At(x, y), NumberedAt(x + 2, y + 2));
  // A capture size larger than the source: the source sits in the middle, black around it.
  s.width = 10;
  // Ten columns around a source of eight leave (10 - 8) / 2 = 1 black column on each side. The
  // heights are equal, so there is no black row and source (0, 0) lands at (1, 0).
  s.height = 8;
  s.mode = CaptureMode::kFrame;
  const Output wide = Convert(image.View(), s);
  EXPECT_EQ(wide.At(0, 0), kBlack);
  EXPECT_EQ(wide.At(1, 0), NumberedAt(0, 0));
  EXPECT_EQ(wide.At(9, 7), kBlack);
}

// A source at the capture size, cut at 1:1 or twice as large takes rows of every pixel or every
// second one: rows of every length around the wide copies' steps, every byte different, at each
// packing; framing moves the run and repeats the edge column after it.
TEST(CardlibConvert, OneToOneAndHalvedRowsOfEveryLengthLandByteForByte) {
  // `scale` is the number of source pixels per output pixel; `cut` is the number of extra source
  // columns on each side, taken off by turning `adapt` off. The three kinds are same size, centred
  // cut and halved.
  const struct { int scale, cut; } kinds[] = {{1, 0}, {1, 3}, {2, 0}};
  for (int width : {1, 2, 5, 6, 7, 15, 16, 17, 31, 33, 320})
    for (const auto kind : kinds)
      for (int bpp : {3, 4})
        for (int framing : {0, 2}) {
          SCOPED_TRACE(testing::Message()
                       << width << " wide, scale " << kind.scale << ", cut " << kind.cut << ", "
                       << bpp << " bytes, framing " << framing);
          Image image(kind.scale * width + 2 * kind.cut, kind.scale * 3);
          // Fills padding and fourth bytes too. As 37 is odd, the values repeat only after 256
          // bytes, so a read that is a few bytes off gives a different value.
          for (std::size_t i = 0; i < image.bytes.size(); ++i)
            image.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
          ConvertSettings s = OneToOne(width, 3, bpp);
          s.adapt = kind.cut == 0;
          // The halved source is twice the output's height, which automatic mode would treat as a
          // single field. Frame mode keeps the expected rows at 2 * y + 1.
          s.mode = CaptureMode::kFrame;
          s.filter = ScaleFilter::kNearest;
          s.framing_h = framing;
          const Output out = Convert(image.View(), s);
          for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width; ++x) {
              // Halved, nearest takes the second of each pair of pixels.
              const int column =
                  std::min(kind.scale * x + (kind.scale - 1) + kind.cut + framing, image.width - 1);
              const int row = kind.scale * y + (kind.scale - 1);
              const std::uint8_t* p = &image.bytes[row * image.stride + column * 4];
              ASSERT_EQ(out.At(x, y), (Rgb{p[2], p[1], p[0]})) << x << "," << y;
            }
          if (bpp == 4) {
            for (std::size_t i = 3; i < out.bytes.size(); i += 4) ASSERT_EQ(out.bytes[i], 0);
          }
        }
}

TEST(CardlibConvert, AdaptingScalesTheWholeSource) {
  const Image image = Numbered(8, 8);
  ConvertSettings s = OneToOne(4, 4);
  s.filter = ScaleFilter::kNearest;
  s.mode = CaptureMode::kFrame;
  const Output out = Convert(image.View(), s);
  // The centre of output pixel x lies at (x + 0.5) * 2 = 2x + 1 in the source, so nearest takes
  // the odd columns and rows. Frame mode is needed for the rows, as the source is twice the
  // output's height.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.At(x, y), NumberedAt(2 * x + 1, 2 * y + 1));
}

class CardlibFilters : public ::testing::TestWithParam<ScaleFilter> {};

TEST_P(CardlibFilters, KeepFlatColoursAndSharpEdgesPure) {
  // Left half red, right half blue; scaled down and up, the far sides stay pure.
  Image image(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) image.Set(x, y, x < 20 ? kRed : kBlue);
  // 13 by 9 shrinks the 40 by 30 source about threefold and 97 by 71 enlarges it about 2.4 times,
  // so each filter runs in both directions. All source rows are alike, so only the horizontal
  // position matters.
  for (auto [w, h] : {std::pair{13, 9}, std::pair{97, 71}}) {
    ConvertSettings s = OneToOne(w, h);
    s.filter = GetParam();
    const Output out = Convert(image.View(), s);
    for (int y = 0; y < h; ++y) {
      // Only the outermost columns are checked, as filters may blend or overshoot near the colour
      // change. An exact 255 and 0 there requires weights that add up to one and clamping at the
      // source's edge.
      EXPECT_EQ(out.At(0, y), kRed) << w;
      EXPECT_EQ(out.At(w - 1, y), kBlue) << w;
    }
  }
}

}  // namespace

// The filter's name, for the test's name and its parameter (beside the enumeration, where
// gtest looks for it): the bytes of the value would do for neither.
void PrintTo(ScaleFilter filter, std::ostream* os) {
  // Indexed by the enumerator's value, so the order has to follow `ScaleFilter`. A new filter
  // needs its name added here, or the index runs past the array.
  static const char* const kNames[] = {"nearest", "linear", "catmull_rom", "lanczos3", "mitchell"};
  *os << kNames[static_cast<int>(filter)];
}

namespace {

// `PrintToString` ends up in the `PrintTo` above, so test names and printed parameters agree.
// gtest accepts only letters, digits and underscores in these names, which the table keeps to.
std::string FilterName(const ::testing::TestParamInfo<ScaleFilter>& info) {
  return ::testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(All, CardlibFilters,
                         ::testing::Values(ScaleFilter::kNearest, ScaleFilter::kLinear,
                                           ScaleFilter::kCatmullRom, ScaleFilter::kLanczos3,
                                           ScaleFilter::kMitchell),
                         FilterName);

TEST(CardlibConvert, LinearFilterBlendsWhereNearestPicks) {
  Image image(2, 1);
  image.Set(0, 0, kBlack);
  image.Set(1, 0, kWhite);
  ConvertSettings s = OneToOne(1, 1);
  s.filter = ScaleFilter::kNearest;
  // One output pixel covers both source pixels. Nearest takes the second of the pair, column 1,
  // which is white; linear averages them to 127.5, rounded up to 128.
  EXPECT_EQ(Convert(image.View(), s).At(0, 0), kWhite);
  s.filter = ScaleFilter::kLinear;
  EXPECT_EQ(Convert(image.View(), s).At(0, 0), (Rgb{128, 128, 128}));
}

struct FieldCase {
  CaptureMode mode;
  int field;
  bool swap;
  int out_height;
  // Must hold `out_height` entries, since the test indexes it with each output row. For example,
  // {1, 0, 3, 2} means each pair of source rows changes places.
  std::vector<int> rows;  // source row of each output row
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << "mode" << static_cast<int>(c.mode) << "_field" << c.field << (c.swap ? "_swapped" : "")
      << "_height" << c.out_height;
}

class CardlibFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CardlibFields, PickAndWeaveSourceRows) {
  const FieldCase& c = GetParam();
  const Image image = Numbered(2, 4);
  ConvertSettings s = OneToOne(2, c.out_height);
  s.mode = c.mode;
  s.field = c.field;
  s.swap_fields = c.swap;
  const Output out = Convert(image.View(), s);
  for (int y = 0; y < c.out_height; ++y) EXPECT_EQ(out.At(1, y), NumberedAt(1, c.rows[y])) << y;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CardlibFields,
    ::testing::Values(FieldCase{CaptureMode::kField, 0, false, 2, {0, 2}},
                      FieldCase{CaptureMode::kField, 1, false, 2, {1, 3}},
                      FieldCase{CaptureMode::kAuto, 1, false, 2, {1, 3}},  // half height: a field
                      FieldCase{CaptureMode::kAuto, 0, true, 4, {1, 0, 3, 2}},  // full: frame
                      FieldCase{CaptureMode::kFrame, 0, false, 4, {0, 1, 2, 3}},
                      FieldCase{CaptureMode::kFrame, 0, true, 4, {1, 0, 3, 2}}));

// A setting of 50 is neutral and the range is 0 to 100. The values of `bchs` come in the order
// brightness, contrast, hue, saturation, as `PrintTo` shows them.
struct BalanceCase {
  Bchs bchs;
  Rgb in;
  Rgb out;
};

void PrintTo(const BalanceCase& c, std::ostream* os) {
  *os << "bchs_" << c.bchs.brightness << "_" << c.bchs.contrast << "_" << c.bchs.hue << "_"
      << c.bchs.saturation << "_on_" << c.in[0] << "_" << c.in[1] << "_" << c.in[2];
}

class CardlibBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(CardlibBalance, ChangesColours) {
  const BalanceCase& c = GetParam();
  Image image(3, 2);
  image.Fill(c.in);
  ConvertSettings s = OneToOne(3, 2);
  s.bchs = c.bchs;
  const Output out = Convert(image.View(), s);
  // The last pixel stands for the flat image, and the tolerance of 1 allows for rounding.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out.At(2, 1)[i], c.out[i], 1) << "channel " << i;
}

// Brightness 75 adds half of 255, so 10 becomes 138. Contrast scales around 128: at 100 the
// distance doubles, 128 + 2 * (100 - 128) = 72, and at 0 everything becomes 128. Zero saturation
// turns red into a weighted grey of 54 instead of the plain mean of 85. Hue leaves greys as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Values, CardlibBalance,
    ::testing::Values(BalanceCase{{50, 50, 50, 50}, {12, 200, 77}, {12, 200, 77}},
                      BalanceCase{{0, 50, 50, 50}, kWhite, kBlack},
                      BalanceCase{{100, 50, 50, 50}, kBlack, kWhite},
                      BalanceCase{{75, 50, 50, 50}, {10, 20, 30}, {138, 148, 158}},
                      BalanceCase{{50, 0, 50, 50}, kRed, {128, 128, 128}},
                      BalanceCase{{50, 100, 50, 50}, {100, 150, 128}, {72, 172, 128}},
                      BalanceCase{{50, 50, 50, 0}, kRed, {54, 54, 54}},
                      BalanceCase{{50, 50, 0, 50}, {90, 90, 90}, {90, 90, 90}},
                      BalanceCase{{50, 50, 100, 50}, {90, 90, 90}, {90, 90, 90}}));

TEST(CardlibConvert, HueTurnsColoursAndAFullTurnEitherWayMeetsAgain) {
  Image image(1, 1);
  image.Fill({200, 40, 40});
  ConvertSettings s = OneToOne(1, 1);
  // The ends of the range lie half a turn either side of the neutral 50, a full turn apart, so 0
  // and 100 must give the same colour. By the same scale 83 is 33 steps, 0.33 of a turn.
  s.bchs.hue = 0;
  const Rgb minus = Convert(image.View(), s).At(0, 0);
  s.bchs.hue = 100;
  const Rgb plus = Convert(image.View(), s).At(0, 0);
  s.bchs.hue = 83;  // a third of a turn: red turns green
  const Rgb third = Convert(image.View(), s).At(0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(minus[i], plus[i], 1);
  EXPECT_GT(third[1], third[0]);
}

TEST(CardlibConvert, SettingsChangeBetweenFramesWithTheSameConverter) {
  const Image image = Numbered(8, 8);
  FrameConverter converter;
  // Sized for four bytes per pixel, more than either conversion below writes at three.
  std::vector<std::uint8_t> buffer(8 * 8 * 4);
  ConvertSettings s = OneToOne(8, 8);
  converter.Convert(image.View(), s, buffer.data());
  // Rows are bottom-up by default, so memory starts with source row 7, whose first blue value is 0
  // + 7 + 3 = 10.
  EXPECT_EQ(buffer[0], NumberedAt(0, 7)[2]);
  s.width = 2;
  s.height = 2;
  s.adapt = false;
  s.bottom_up = false;
  // Size, scaling and row order all change on a converter that has already run, so anything it
  // keeps from the first call must be renewed. The centred cut starts at (8 - 2) / 2 = 3, giving
  // blue 9 and green 32.
  converter.Convert(image.View(), s, buffer.data());
  EXPECT_EQ(buffer[0], NumberedAt(3, 3)[2]);
  EXPECT_EQ(buffer[1], NumberedAt(3, 3)[1]);
}

// Every source pixel unlike its neighbours (fine stripes both ways), so that one source pixel of
// error anywhere shows.
Image Striped(int w, int h) {
  Image image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.Set(x, y, {(x * 37 + y * 11) & 0xFF, (x * 5 + y * 71) & 0xFF, (x ^ y) & 0xFF});
  return image;
}

struct SampledCase {
  // Doubles as the gtest name, so it has to be unique in the suite and made of letters, digits and
  // underscores.
  const char* name;
  int width, height;
  ConvertSettings settings;
};

void PrintTo(const SampledCase& c, std::ostream* os) {
  *os << c.name;
}

// The base settings of the sampling tests. Nearest takes a single source pixel for each output
// pixel, so a sampled picture can be much smaller than the whole; the framing makes edge
// repetition part of the cases.
ConvertSettings Station() {
  ConvertSettings s = OneToOne(320, 240);
  s.filter = ScaleFilter::kNearest;
  s.framing_h = 4;
  s.framing_v = 2;
  return s;
}

// Takes the settings by value, so the caller's are not changed. The change is a plain function
// pointer, so only lambdas without captures can be passed.
ConvertSettings With(ConvertSettings s, void (*change)(ConvertSettings&)) {
  change(s);
  return s;
}

class CardlibSampledPicture : public ::testing::TestWithParam<SampledCase> {};

// A picture keeps only the pixels the frame takes, and gives the frame the whole picture gives.
TEST_P(CardlibSampledPicture, GivesTheFrameOfTheWholePicture) {
  const SampledCase c = GetParam();
  const Image whole = Striped(c.width, c.height);
  const FramePtr sampled = SamplePicture(whole.View(), c.settings, "striped.png");
  ASSERT_NE(sampled->view.grid, nullptr);
  // A sampled view has two sizes: `width` and `height` count the pixels kept, while `SourceWidth`
  // and `SourceHeight` still report the whole picture that the settings refer to.
  EXPECT_EQ(sampled->view.SourceWidth(), c.width);
  EXPECT_EQ(sampled->view.SourceHeight(), c.height);
  EXPECT_EQ(sampled->picture, "striped.png");
  EXPECT_LE(sampled->view.width, c.width);
  EXPECT_LE(sampled->view.height, c.height);
  FrameConverter converter;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(c.settings.width) * c.settings.height *
                                c.settings.bytes_per_pixel);
  ASSERT_TRUE(converter.Convert(sampled->view, c.settings, out.data()));
  EXPECT_EQ(out, Convert(whole.View(), c.settings).bytes);
}

// The sizes cover enlarging (200 by 150), uneven ratios (1001 by 777) and exact halving. With
// framing 650 on a 700-pixel-wide source, about 23 output columns reach the edge and the rest
// repeat the last column. The linear and Lanczos cases need neighbouring pixels kept as well.
INSTANTIATE_TEST_SUITE_P(
    Settings, CardlibSampledPicture,
    ::testing::Values(
        SampledCase{"station_640x480", 640, 480, Station()},
        SampledCase{"station_odd_1001x777", 1001, 777, Station()},
        SampledCase{"station_small_200x150", 200, 150, Station()},
        SampledCase{
            "framing_past_the_edge", 700, 500,
            With(Station(), [](ConvertSettings& s) { s.framing_h = 650, s.framing_v = 30; })},
        SampledCase{"window", 900, 700,
                    With(Station(),
                         [](ConvertSettings& s) {
                           s.rect = {100, 50, 800, 650};
                         })},
        SampledCase{"cut_at_one_to_one", 900, 700,
                    With(Station(), [](ConvertSettings& s) { s.adapt = false; })},
        SampledCase{"other_field_swapped", 800, 600,
                    With(Station(),
                         [](ConvertSettings& s) {
                           s.mode = CaptureMode::kFrame;
                           s.swap_fields = true;
                         })},
        SampledCase{"odd_field", 800, 600,
                    With(Station(),
                         [](ConvertSettings& s) {
                           s.mode = CaptureMode::kField;
                           s.field = 1;
                         })},
        SampledCase{"lanczos", 700, 500,
                    With(Station(), [](ConvertSettings& s) { s.filter = ScaleFilter::kLanczos3; })},
        SampledCase{"linear_16_bits", 700, 500,
                    With(Station(),
                         [](ConvertSettings& s) {
                           s.filter = ScaleFilter::kLinear;
                           s.bytes_per_pixel = 2;
                         })}),
    [](const auto& p) { return std::string(p.param.name); });

// Settings that take pixels the picture did not keep say so and write nothing; those it kept
// are converted as from the whole picture.
TEST(CardlibConvert, ASampledPictureSaysWhenTheSettingsTakeOtherPixels) {
  const Image whole = Striped(1280, 960);
  const FramePtr sampled = SamplePicture(whole.View(), Station(), "striped.png");
  // A picture four times the frame's size keeps a quarter of its columns and, in one field, an
  // eighth of its rows (two rows of one field apart).
  EXPECT_EQ(sampled->view.width, 320);
  EXPECT_EQ(sampled->view.height, 240);
  struct Case {
    const char* name;
    ConvertSettings settings;
    // Whether the sampled pixels are enough for these settings, which is also the expected return
    // value of `Convert`.
    bool kept;
  };
  // Colour balance, packing and row order work on pixels already picked, so the sample still
  // serves. Framing, field, window and filter change which source pixels are read: at four source
  // columns per output column, moving by one lands between the kept ones.
  for (const Case& c :
       {Case{"the same", Station(), true},
        Case{"colour balance only", With(Station(), [](ConvertSettings& s) { s.bchs.hue = 70; }),
             true},
        Case{"32 bits, top-down",
             With(Station(),
                  [](ConvertSettings& s) {
                    s.bytes_per_pixel = 4;
                    s.bottom_up = false;
                  }),
             true},
        Case{"framing one pixel right",
             With(Station(), [](ConvertSettings& s) { s.framing_h = 5; }), false},
        Case{"framing one row down", With(Station(), [](ConvertSettings& s) { s.framing_v = 3; }),
             false},
        Case{"the other field", With(Station(), [](ConvertSettings& s) { s.field = 1; }), false},
        Case{"the other field, chosen",
             With(Station(),
                  [](ConvertSettings& s) {
                    s.mode = CaptureMode::kField;
                    s.field = 1;
                  }),
             false},
        Case{"a wider filter",
             With(Station(), [](ConvertSettings& s) { s.filter = ScaleFilter::kLinear; }), false},
        Case{"a window",
             With(Station(),
                  [](ConvertSettings& s) {
                    s.rect = {0, 0, 640, 480};
                  }),
             false}}) {
    SCOPED_TRACE(c.name);
    FrameConverter converter;
    const std::size_t size =
        static_cast<std::size_t>(c.settings.width) * c.settings.height * c.settings.bytes_per_pixel;
    // The fill serves the refused cases: the buffer must still be 0xAB throughout, so a conversion
    // that gives up after writing some rows would fail.
    std::vector<std::uint8_t> out(size, 0xAB);
    EXPECT_EQ(converter.Convert(sampled->view, c.settings, out.data()), c.kept);
    if (c.kept)
      EXPECT_EQ(out, Convert(whole.View(), c.settings).bytes);
    else
      EXPECT_EQ(out, std::vector<std::uint8_t>(size, 0xAB));
  }
}

// Which source columns and rows the frame is made of, for the sizes a picture comes in.
TEST(CardlibConvert, NeededPixelsAreTheColumnsAndRowsTheNearestPickTakes) {
  struct Case {
    int width, height;
    // These count distinct source lines, not output lines: enlarging 100 by 50 reads columns 4 to
    // 99, so 96 are listed although the frame has 320. At 640 by 480 the columns run 5, 7, ...
    // 639, which makes 318.
    std::size_t columns, rows;
    int first_column, first_row, last_column, last_row;
  };
  // Framing 4, 2: columns from the fifth on; one field (even rows) from twice the frame's height.
  // Near the far edges the framing repeats the last column and row, so fewer are taken there.
  for (const Case& c :
       {Case{320, 240, 316, 238, 4, 2, 319, 239}, Case{640, 480, 318, 239, 5, 2, 639, 478},
        Case{8000, 8000, 320, 240, 16, 18, 7991, 7984}, Case{100, 50, 96, 48, 4, 2, 99, 49}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    std::vector<int> columns, rows;
    FrameConverter::NeededPixels(Station(), c.width, c.height, &columns, &rows);
    EXPECT_EQ(columns.size(), c.columns);
    EXPECT_EQ(rows.size(), c.rows);
    // `front` and `back` are undefined on an empty vector, so the test has to stop here rather
    // than go on after a failure.
    ASSERT_FALSE(columns.empty());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(columns.front(), c.first_column);
    EXPECT_EQ(rows.front(), c.first_row);
    EXPECT_EQ(columns.back(), c.last_column);
    EXPECT_EQ(rows.back(), c.last_row);
    EXPECT_TRUE(std::is_sorted(columns.begin(), columns.end()));
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  }
}

}  // namespace
}  // namespace cardlib
