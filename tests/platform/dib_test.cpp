#include <gtest/gtest.h>

#include <QBackingStore>
#include <QImage>
#include <QPaintDevice>
#include <QPixmap>
#include <QWidget>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/application.h"
#include "platform/controls.h"
#include "platform/dib.h"
#include "platform/qt_surface.h"

namespace {

// A 3 x 2 picture, top row: red, green, blue; bottom row: white, black, grey (0x80).
constexpr TColor kPicture[2][3] = {{clRed, 0x00FF00, clBlue}, {clWhite, clBlack, 0x808080}};

// Packs the picture bottom-up at the given bit count into an exact-size heap block, so that
// AddressSanitizer sees any read past its end.
struct Dib {
  BITMAPINFO info{};
  std::unique_ptr<std::uint8_t[]> bits;
};

Dib MakeDib(int bit_count, int width = 3, int height = 2) {
  Dib dib;
  const int bpp = bit_count / 8;
  dib.info.bmiHeader = {40,
                        width,
                        height,
                        1,
                        static_cast<std::uint16_t>(bit_count),
                        BI_RGB,
                        static_cast<std::uint32_t>(width * height * bpp),
                        0,
                        0,
                        0,
                        0};
  dib.bits = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * height * bpp);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const TColor c = kPicture[y % 2][x % 3];
      const int r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
      std::uint8_t* p = dib.bits.get() + ((height - 1 - y) * width + x) * bpp;
      if (bit_count == 16) {
        const int v = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
        p[0] = v & 0xFF;
        p[1] = v >> 8;
      } else {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        if (bit_count == 32) p[3] = 0x5A;  // the unused byte must not matter
      }
    }
  return dib;
}

// Colour compare that allows for 5-bit channels at 16 bits.
void ExpectColor(TColor actual, TColor expected, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int a = (actual >> shift) & 0xFF, e = (expected >> shift) & 0xFF;
    EXPECT_NEAR(a, e, tolerance) << std::hex << "actual " << actual << " expected " << expected;
  }
}

class DibDraw : public ::testing::TestWithParam<int> {};

TEST_P(DibDraw, LandsUprightWithTheRightColoursOnAnImage) {
  const int bit_count = GetParam();
  Dib dib = MakeDib(bit_count);
  TBitmap bitmap;
  bitmap.SetSize(5, 4);
  EXPECT_EQ(DrawDIBits(bitmap.Canvas()->Handle(), 1, 1, 3, 2, dib.bits.get(), &dib.info), 2);
  const int tolerance = bit_count == 16 ? 8 : 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      ExpectColor(bitmap.Canvas()->Pixel(x + 1, y + 1), kPicture[y][x], tolerance);
  EXPECT_EQ(bitmap.Canvas()->Pixel(0, 0), clWhite);  // outside the picture: untouched
  EXPECT_EQ(bitmap.Canvas()->Pixel(4, 3), clWhite);
}

// A frame drawn again onto an image that keeps it (the form's paint box) asks to be shown again
// only where its rows came out different: a still costs no repaint, a changed row only its own.
TEST_P(DibDraw, OnlyTheRowsThatChangedAreShownAgain) {
  const int bit_count = GetParam();
  Dib dib = MakeDib(bit_count);
  TCanvas canvas;
  auto surface = MakeImageSurface(5, 4, clWhite);
  std::vector<QRect> shown;
  surface->changed = [&](const QRect& area) { shown.push_back(area); };
  canvas.SetSurface(surface);
  const auto draw = [&] {
    shown.clear();
    EXPECT_EQ(DrawDIBits(canvas.Handle(), 1, 1, 3, 2, dib.bits.get(), &dib.info), 2);
    const int tolerance = bit_count == 16 ? 8 : 0;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        if (!(y == 1 && x == 0)) ExpectColor(canvas.Pixel(x + 1, y + 1), kPicture[y][x], tolerance);
    return shown;
  };
  EXPECT_EQ(draw(), std::vector<QRect>{QRect(1, 1, 3, 2)}) << "the first frame";
  EXPECT_EQ(draw(), std::vector<QRect>{}) << "the same frame again";
  dib.bits[0] ^= 0xFF;  // the bottom row's first pixel (memory starts at the bottom row)
  EXPECT_EQ(draw(), std::vector<QRect>{QRect(1, 2, 3, 1)}) << "one pixel of the bottom row";
  EXPECT_EQ(draw(), std::vector<QRect>{});
  surface->image.setPixel(3, 1, qRgb(1, 2, 3));  // drawn over on the image since
  EXPECT_EQ(draw(), std::vector<QRect>{QRect(1, 1, 3, 1)}) << "the top row put right";
  ExpectColor(canvas.Pixel(3, 1), kPicture[0][2], bit_count == 16 ? 8 : 0);
}

// A control that draws the bitmap from its Paint, as the capture component does.
class DibControl : public TGraphicControl {
 public:
  DibControl(TComponent* owner, Dib* dib) : TGraphicControl(owner), dib_(dib) {}
  void Paint() override {
    DrawDIBits(Canvas()->Handle(), 0, 0, dib_->info.bmiHeader.biWidth,
               dib_->info.bmiHeader.biHeight, dib_->bits.get(), &dib_->info);
  }

 private:
  Dib* dib_;
};

TEST_P(DibDraw, LandsUprightWithTheRightColoursWhileAControlPaints) {
  const int bit_count = GetParam();
  Dib dib = MakeDib(bit_count);
  DibControl control(nullptr, &dib);
  control.SetBounds(0, 0, 3, 2);
  const QImage shot = control.Widget()->grab().toImage();
  const int tolerance = bit_count == 16 ? 8 : 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const QRgb p = shot.pixel(x, y);
      ExpectColor(qRed(p) | qGreen(p) << 8 | qBlue(p) << 16, kPicture[y][x], tolerance);
    }
}

// What a shown window holds, as its backing store has it (grab paints anew, into a pixmap).
QImage WindowPicture(TForm& form) {
  Application->ProcessMessages();
  QPaintDevice* device = form.Widget()->backingStore()->paintDevice();
  return device->devType() == QInternal::Image ? *static_cast<QImage*>(device) : QImage();
}

// Painted into a window: upright at the control's place, and only where the control is seen: a
// sibling over part of it, and the rest of the window, keep their pixels.
TEST_P(DibDraw, LandsInTheWindowOnlyWhereTheControlIsPainted) {
  const int bit_count = GetParam();
  constexpr int kWidth = 33, kHeight = 7;
  Dib dib = MakeDib(bit_count, kWidth, kHeight);
  TForm form(nullptr);
  form.SetBounds(0, 0, 80, 40);
  form.SetColor(clWhite);
  auto* control = new DibControl(&form, &dib);
  control->SetParent(&form);
  control->SetBounds(10, 5, kWidth, kHeight);
  control->IncludeControlStyle(csOpaque);
  auto* cover = new TPaintBox(&form);  // made later, so it lies over the control's right end
  cover->SetParent(&form);
  cover->SetBounds(10 + kWidth - 4, 3, 10, 20);
  cover->Canvas()->Brush()->Color = clGreen;
  cover->Canvas()->FillRect(0, 0, 10, 20);
  form.Show();
  QImage shown = WindowPicture(form);
  ASSERT_FALSE(shown.isNull()) << "no backing store image to look at";
  const int tolerance = bit_count == 16 ? 8 : 0;
  const auto colour = [&](int x, int y) {
    const QRgb p = shown.pixel(x, y);
    return static_cast<TColor>(qRed(p) | qGreen(p) << 8 | qBlue(p) << 16);
  };
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 80; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      if (x >= 10 + kWidth - 4 && x < 10 + kWidth + 6 && y >= 3 && y < 23)
        ASSERT_EQ(colour(x, y), clGreen);
      else if (x >= 10 && x < 10 + kWidth && y >= 5 && y < 5 + kHeight)
        ExpectColor(colour(x, y), kPicture[(y - 5) % 2][(x - 10) % 3], tolerance);
      else
        ASSERT_EQ(colour(x, y), clWhite);
    }
  // The next picture, over the last one: the sibling still over it.
  std::memset(dib.bits.get(), 0, static_cast<std::size_t>(kWidth) * kHeight * bit_count / 8);
  control->Invalidate();
  shown = WindowPicture(form);
  EXPECT_EQ(colour(10 + kWidth - 5, 5 + kHeight - 1), clBlack);
  EXPECT_EQ(colour(10 + kWidth - 4, 5 + kHeight - 1), clGreen);
  EXPECT_EQ(colour(10, 5), clBlack);
  EXPECT_EQ(colour(9, 5), clWhite);
}

INSTANTIATE_TEST_SUITE_P(BitCounts, DibDraw, ::testing::Values(16, 24, 32));

TEST(DibDrawEdges, OddWidthRowsArePackedAndNothingPastTheEndIsRead) {
  // 5 pixels x 3 bytes = 15-byte rows: not a multiple of 4.
  Dib dib = MakeDib(24, 5, 3);
  TBitmap bitmap;
  bitmap.SetSize(5, 3);
  EXPECT_EQ(DrawDIBits(bitmap.Canvas()->Handle(), 0, 0, 5, 3, dib.bits.get(), &dib.info), 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      ExpectColor(bitmap.Canvas()->Pixel(x, y), kPicture[y % 2][x % 3], 0);

  DibControl control(nullptr, &dib);
  control.SetBounds(0, 0, 5, 3);
  const QImage shot = control.Widget()->grab().toImage();
  const QRgb last = shot.pixel(4, 2);
  ExpectColor(qRed(last) | qGreen(last) << 8 | qBlue(last) << 16, kPicture[0][1], 0);
}

// Rows of every length around the wide path's four-pixel steps, with every byte different, so a
// misplaced or swapped byte shows; drawn also shifted left, so rows start inside the picture.
TEST(DibDrawEdges, EveryRowLengthLandsByteForByte) {
  for (int width : {1, 2, 5, 6, 7, 8, 9, 10, 13, 33, 320})
    for (int left : {0, -3}) {
      SCOPED_TRACE(testing::Message() << width << " pixels wide, drawn at x " << left);
      constexpr int kHeight = 2;
      Dib dib = MakeDib(24, width, kHeight);
      const std::size_t bytes = static_cast<std::size_t>(width) * kHeight * 3;
      for (std::size_t i = 0; i < bytes; ++i) dib.bits[i] = static_cast<std::uint8_t>(i * 37 + 11);
      TBitmap bitmap;
      bitmap.SetSize(width, kHeight);
      DrawDIBits(bitmap.Canvas()->Handle(), left, 0, width, kHeight, dib.bits.get(), &dib.info);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < width + left; ++x) {
          const std::uint8_t* p = &dib.bits[((kHeight - 1 - y) * width + x - left) * 3];
          ASSERT_EQ(bitmap.Canvas()->Pixel(x, y), p[2] | p[1] << 8 | p[0] << 16) << x << "," << y;
        }
    }
}

TEST(DibDrawEdges, ClipsToTheCanvasAndRefusesOtherFormats) {
  Dib dib = MakeDib(24);
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  // Drawn at (1, 1): only the top-left pixel of the picture is on the canvas.
  EXPECT_EQ(DrawDIBits(bitmap.Canvas()->Handle(), 1, 1, 3, 2, dib.bits.get(), &dib.info), 1);
  EXPECT_EQ(bitmap.Canvas()->Pixel(1, 1), clRed);
  EXPECT_EQ(bitmap.Canvas()->Pixel(0, 0), clWhite);

  dib.info.bmiHeader.biBitCount = 8;
  EXPECT_EQ(DrawDIBits(bitmap.Canvas()->Handle(), 0, 0, 3, 2, dib.bits.get(), &dib.info), 0);
  dib.info.bmiHeader.biBitCount = 24;
  dib.info.bmiHeader.biCompression = 1;
  EXPECT_EQ(DrawDIBits(bitmap.Canvas()->Handle(), 0, 0, 3, 2, dib.bits.get(), &dib.info), 0);
}

}  // namespace
