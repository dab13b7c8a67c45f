// TKavex: the frame buffer (header + pixel bytes in one block), drawing it and single pixels.
#include <cstring>

#include "capture/TKavex.h"
#include "cardlib/kxlib.h"

std::int32_t TKavex::InitBitmapInfoHeader(BITMAPINFOHEADER& header, std::int32_t width,
                                          std::int32_t height, std::uint16_t bit_count) {
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = bit_count;
  header.biCompression = BI_RGB;
  switch (bit_count) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      throw EBitCount("BitCount are 1,4,8,16,24, or 32 only.");
  }
  // Computed wide: the setters refuse sizes whose product leaves the 32-bit range, so the
  // narrowing below only ever sees values that fit.
  const std::int64_t image_size = std::int64_t{height} * width * bit_count / 8;
  header.biSizeImage = static_cast<std::uint32_t>(image_size);
  header.biXPelsPerMeter = 0;
  header.biYPelsPerMeter = 0;
  header.biClrUsed = 0;
  header.biClrImportant = 0;
  return static_cast<std::int32_t>(image_size + sizeof(BITMAPINFOHEADER));
}

void TKavex::RebuildFrameBuffer() {
  if (!FSizeSet || !FBitCountSet) return;
  const std::int32_t total =
      InitBitmapInfoHeader(FBitmapInfoHeader, FCaptureSize.Width, FCaptureSize.Height, FBitCount);
  // The old block goes away with the resize; until the new one exists there is no frame buffer,
  // so a failed allocation leaves nothing pointing into freed memory.
  FBitmapInfo = nullptr;
  FImageBits = nullptr;
  FStream->SetSize(static_cast<std::size_t>(total));
  FStream->SetPosition(0);
  FStream->WriteBuffer(&FBitmapInfoHeader, sizeof(FBitmapInfoHeader));
  auto* block = static_cast<std::uint8_t*>(FStream->Memory());
  FBitmapInfo = reinterpret_cast<BITMAPINFO*>(block);
  FImageBits = block + FStream->Position();
  FShownBits.clear();  // a new buffer is painted on its first frame, whatever it holds
  SetAutoSize(FAutoSize);
}

void TKavex::DrawImageTo(TCanvas* canvas) {
  if (!FImageBits || !canvas) return;
  // Rows are packed (no 4-byte padding): the drawing call reads exactly the pixel bytes.
  DrawDIBits(canvas->Handle(), 0, 0, FCaptureSize.Width, FCaptureSize.Height, FImageBits,
             FBitmapInfo);
}

void TKavex::DrawImage() {
  DrawImageTo(Canvas());
}

void TKavex::Paint() {
  if (ComponentState().Contains(csDesigning)) {
    Canvas()->Pen()->Style = psDash;
    Canvas()->Brush()->Style = bsClear;
    Canvas()->Rectangle(0, 0, Width(), Height());
    return;
  }
  if (Visible()) DrawImage();
}

TBitmap* TKavex::GetBitmap() {
  FBitmap->SetWidth(GetCaptureWidth());
  FBitmap->SetHeight(GetCaptureHeight());
  DrawImageTo(FBitmap->Canvas());
  return FBitmap.get();
}

TCaptureSize TKavex::GetCaptureSize() const {
  TCaptureSize size;
  kxGetCaptureSize(&size.Width, &size.Height);
  return size;
}

std::int32_t TKavex::GetCaptureWidth() const {
  return GetCaptureSize().Width;
}
std::int32_t TKavex::GetCaptureHeight() const {
  return GetCaptureSize().Height;
}

std::int32_t TKavex::GetImageSize() const {
  if (!FStream) return 0;
  const std::int64_t size =
      static_cast<std::int64_t>(FStream->Size()) - std::int64_t{sizeof(BITMAPINFOHEADER)};
  return size < 0 ? 0 : static_cast<std::int32_t>(size);
}

std::int64_t TKavex::PixelOffset(std::int32_t x, std::int32_t y) const {
  const std::int32_t width = GetCaptureWidth();
  const std::int32_t height = GetCaptureHeight();
  if (x < 0 || x >= width || y < 0 || y >= height) return -1;
  // The bounds come from the library; the pixel bytes were sized from our own capture size. Should
  // the two differ, stay inside what we hold.
  const std::int64_t offset = (std::int64_t{height - 1 - y} * width + x) * FBytesPerPixel;
  if (!FImageBits || offset + FBytesPerPixel > GetImageSize()) return -1;
  return offset;
}

std::uint32_t TKavex::GetPixel(std::int32_t x, std::int32_t y) {
  const std::int64_t offset = PixelOffset(x, y);
  if (offset < 0) return 0;
  const std::uint8_t* pixel = FImageBits + offset;
  std::uint32_t colour = std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8;
  if (FBytesPerPixel >= 3) colour |= pixel[2];
  return colour;
}

void TKavex::SetPixel(std::int32_t x, std::int32_t y, std::uint32_t colour) {
  const std::int64_t offset = PixelOffset(x, y);
  if (offset < 0) return;
  std::uint8_t* pixel = FImageBits + offset;
  pixel[0] = static_cast<std::uint8_t>(colour >> 16);
  pixel[1] = static_cast<std::uint8_t>(colour >> 8);
  if (FBytesPerPixel >= 3) pixel[2] = static_cast<std::uint8_t>(colour);
  // The fourth byte of a 32-bit pixel carries no colour and is left as it is.
}
