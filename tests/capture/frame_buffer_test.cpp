// The frame buffer: header, sizes, pixel access and its bounds, drawing, failed allocation.
#include <cstring>

#include "kavex_fixture.h"
#include "support/failing_stream.h"

namespace {

TEST(InitBitmapInfoHeader, FillsTheHeaderAndRefusesOtherBitCounts) {
  BITMAPINFOHEADER header{};
  EXPECT_EQ(TKavex::InitBitmapInfoHeader(header, 320, 240, 24), 230440);
  EXPECT_EQ(header.biSize, 40u);
  EXPECT_EQ(header.biWidth, 320);
  EXPECT_EQ(header.biHeight, 240);
  EXPECT_EQ(header.biPlanes, 1);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biCompression, BI_RGB);
  EXPECT_EQ(header.biSizeImage, 230400u);
  EXPECT_EQ(TKavex::InitBitmapInfoHeader(header, 3, 1, 1), 40);  // 3 bits truncate to 0 bytes
  try {
    TKavex::InitBitmapInfoHeader(header, 320, 240, 12);
    ADD_FAILURE() << "no exception";
  } catch (const EBitCount& e) {
    EXPECT_EQ(e.Message(), "BitCount are 1,4,8,16,24, or 32 only.");
  }
  EXPECT_EQ(header.biBitCount, 12);  // the first members stay written
}

TEST_F(KavexTest, PixelsUseBottomUpRowsAndColorrefOrder) {
  auto kavex = MakeKavex();
  std::uint8_t* bits = kavex->FImageBits;
  const int width = 320, height = 240;
  // Top-left pixel of the picture begins the last row in memory.
  std::uint8_t* top_left = bits + (height - 1) * width * 3;
  top_left[0] = 0x10;  // blue
  top_left[1] = 0x20;  // green
  top_left[2] = 0x30;  // red
  EXPECT_EQ(kavex->GetPixel(0, 0), 0x00102030u);
  bits[0] = 0xAA;
  bits[1] = 0xBB;
  bits[2] = 0xCC;
  EXPECT_EQ(kavex->GetPixel(0, height - 1), 0x00AABBCCu);
  kavex->SetPixel(5, 0, 0xFF102030u);
  const std::uint8_t* p = top_left + 5 * 3;
  EXPECT_EQ(p[0], 0x10);
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(p[2], 0x30);
  for (const auto& [x, y] : {std::pair{width, 0}, {-1, 0}, {0, height}, {0, -1}}) {
    EXPECT_EQ(kavex->GetPixel(x, y), 0u);
    kavex->SetPixel(x, y, 0x123456);  // must not write anywhere (ASan watches)
  }
}

TEST_F(KavexTest, SixteenAndThirtyTwoBitPixels) {
  auto kavex = MakeKavex();
  kavex->SetBitCount(16);
  std::uint8_t* bottom_left = kavex->FImageBits;
  bottom_left[0] = 0x34;
  bottom_left[1] = 0x12;
  EXPECT_EQ(kavex->GetPixel(0, 239), 0x00341200u);
  kavex->SetPixel(1, 239, 0x00ABCDEFu);
  EXPECT_EQ(bottom_left[2], 0xAB);
  EXPECT_EQ(bottom_left[3], 0xCD);
  EXPECT_NE(bottom_left[4], 0xEF);  // the next pixel's first byte is not touched
  kavex->SetBitCount(32);
  std::uint8_t* p = kavex->FImageBits;
  std::memcpy(p, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(kavex->GetPixel(0, 239), 0x00010203u);
  kavex->SetPixel(0, 239, 0xFF0A0B0Cu);
  EXPECT_EQ(p[0], 0x0A);
  EXPECT_EQ(p[1], 0x0B);
  EXPECT_EQ(p[2], 0x0C);
  EXPECT_EQ(p[3], 0x04);  // the unused byte is left alone
}

TEST_F(KavexTest, PixelAccessStaysInsideWhenTheLibrarySizeDiffers) {
  auto kavex = MakeKavex();
  // The library claims a larger picture than the buffer was built for.
  scripted_kx::CurrentScript().reported_width = 640;
  scripted_kx::CurrentScript().reported_height = 480;
  EXPECT_EQ(kavex->GetPixel(639, 0), 0u);
  kavex->SetPixel(639, 0, 0xFFFFFF);
  kavex->SetPixel(0, 0, 0xFFFFFF);  // offset (479 * 640) * 3 is past 230400
  kavex->FImageBits[0] = 0;
  kavex->SetPixel(0, 479, 0xFFFFFF);  // offset 0: inside
  EXPECT_EQ(kavex->FImageBits[0], 0xFF);
}

TEST_F(KavexTest, OddRowWidthsDrawWithoutReadingPastTheBuffer) {
  auto kavex = MakeKavex();
  kavex->SetCaptureSize(TCaptureSize{321, 3});  // 963-byte rows: not a multiple of 4
  EXPECT_EQ(kavex->GetImageSize(), 321 * 3 * 3);
  std::memset(kavex->FImageBits, 0, kavex->GetImageSize());
  scripted_kx::CurrentScript().reported_width = 321;
  scripted_kx::CurrentScript().reported_height = 3;
  kavex->SetPixel(320, 0, 0x0000FF);  // red, top right
  kavex->SetPixel(0, 2, 0xFF0000);    // blue, bottom left
  TBitmap* bitmap = kavex->GetBitmap();
  EXPECT_EQ(bitmap, kavex->GetBitmap());  // the same object every time
  ASSERT_EQ(bitmap->Width(), 321);
  ASSERT_EQ(bitmap->Height(), 3);
  EXPECT_EQ(bitmap->Canvas()->Pixel(320, 0), clRed);
  EXPECT_EQ(bitmap->Canvas()->Pixel(0, 2), clBlue);
  EXPECT_EQ(bitmap->Canvas()->Pixel(1, 1), clBlack);
}

TEST_F(KavexTest, FailedRebuildLeavesNoFrameBufferUntilOneSucceeds) {
  auto kavex = MakeKavex();
  auto* stream = new FailingStream;
  kavex->FStream.reset(stream);
  stream->fail = true;
  EXPECT_THROW(kavex->SetBitCount(32), EOutOfMemory);
  EXPECT_EQ(kavex->FImageBits, nullptr);
  EXPECT_EQ(kavex->FBitmapInfo, nullptr);
  EXPECT_EQ(kavex->GetImageSize(), 0);
  // Nothing touches the old block now.
  int grabs_before = scripted_kx::GrabCount();
  kavex->ReadImage(nullptr);
  EXPECT_EQ(scripted_kx::GrabCount(), grabs_before);
  EXPECT_EQ(kavex->GetPixel(0, 0), 0u);
  kavex->SetPixel(0, 0, 1);
  kavex->GetBitmap();
  stream->fail = false;
  kavex->SetBitCount(24);
  ASSERT_NE(kavex->FImageBits, nullptr);
  EXPECT_EQ(kavex->GetImageSize(), 230400);
}

TEST_F(KavexTest, RebuildNeedsBothSizeAndBitCount) {
  auto kavex = MakeKavex();
  kavex->FSizeSet = false;
  std::uint8_t* bits = kavex->FImageBits;
  kavex->RebuildFrameBuffer();
  EXPECT_EQ(kavex->FImageBits, bits);
  EXPECT_EQ(kavex->GetImageSize(), 230400);
}

}  // namespace
