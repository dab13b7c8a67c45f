#pragma once
// TKavex: one frame-grabber card on a form. It owns the card library's session, publishes the
// card's video settings as properties that read and write the library directly, holds the current
// frame in a frame buffer (a 40-byte header followed by the pixel bytes) and keeps frames coming
// with a pump thread that hands each grab step to the main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/TKavexReadThread.h"
#include "capture/kavex_errors.h"
#include "capture/kavex_types.h"
#include "platform/controls.h"
#include "platform/dib.h"
#include "platform/graphics.h"
#include "platform/memory_stream.h"

class TKavex : public TGraphicControl {
 private:
  // The card library's session, from a successful kxInit to its kxExit.
  class LibrarySession {
   public:
    LibrarySession() = default;
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
    ~LibrarySession() { Close(); }
    void Open();  // throws EInit
    void Close();

   private:
    bool open_ = false;
  };
  LibrarySession library_;

 public:
  // Throws EInit, ECaptureSize or EBitCount.
  explicit TKavex(TComponent* owner);
  ~TKavex() override;

  // --- Published properties, in their stored order ---
  bool Preview() const { return FPreview; }
  void SetPreview(bool value) { FPreview = value; }
  std::uint16_t BitCount() const;
  void SetBitCount(std::uint16_t value);
  int HorzCenter();
  void SetHorzCenter(int value);
  int VertCenter();
  void SetVertCenter(int value);
  int Brightness();
  void SetBrightness(int value);
  bool ImageFlip() const;
  void SetImageFlip(bool value);
  bool ErrorDiffusion() const;
  void SetErrorDiffusion(bool value);
  bool AdaptSourceSize() const;
  void SetAdaptSourceSize(bool value);
  TKavexVideoStandard VideoStandard() const;
  void SetVideoStandard(TKavexVideoStandard value);
  TKavexVideoSource VideoSource() const;
  void SetVideoSource(TKavexVideoSource value);
  TKavexHorizontalFilter HorizontalFilter() const;
  void SetHorizontalFilter(TKavexHorizontalFilter value);
  TKavexField Field() const;
  void SetField(TKavexField value);
  TKavexCaptureMode CaptureMode() const;
  void SetCaptureMode(TKavexCaptureMode value);
  TKavexAcqInterlace AcqInterlace() const;
  void SetAcqInterlace(TKavexAcqInterlace value);
  int Contrast();
  void SetContrast(int value);
  int Hue();
  void SetHue(int value);
  int Saturation();
  void SetSaturation(int value);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool value);
  TNotifyEvent OnReceiveImage;  // fired on the main thread after each successful grab

  // --- Capture size and bit count ---
  void SetCaptureSize(const TCaptureSize& size);  // throws ECaptureSize
  void SetSizeAndBitCount(TCaptureSize size, std::uint16_t bit_count);
  TVideoRect GetVideoRect();
  int SetVideoRect(TVideoRect rect);

  // --- Frame buffer ---
  // Fills the header; returns 40 + image size. Throws EBitCount for an unsupported bit count.
  static std::int32_t InitBitmapInfoHeader(BITMAPINFOHEADER& header, std::int32_t width,
                                           std::int32_t height, std::uint16_t bit_count);
  void DrawImageTo(TCanvas* canvas);
  void DrawImage();
  void Paint() override;
  TBitmap* GetBitmap();
  std::uint32_t GetPixel(std::int32_t x, std::int32_t y);
  void SetPixel(std::int32_t x, std::int32_t y, std::uint32_t colour);
  TCaptureSize GetCaptureSize() const;  // asks the library
  std::int32_t GetCaptureWidth() const;
  std::int32_t GetCaptureHeight() const;
  std::int32_t GetImageSize() const;

  // --- Frame pump ---
  void ReadImage(TObject* sender);  // the grab step, main thread
  void StartPreview() { SetPreview(true); }
  void StopPreview() { SetPreview(false); }

  // Read by the main form on every frame: take them afresh each time, a rebuild moves them.
  std::uint8_t* FImageBits = nullptr;
  std::int32_t FBytesPerPixel = 0;

 protected:
  // Declared after the library session, so that a constructor that fails after the pump started
  // stops the pump before the library closes.
  std::unique_ptr<TKavexReadThread, TKavexReadThread::Stop> FReadThread;
  std::unique_ptr<TBitmap> FBitmap = std::make_unique<TBitmap>();
  std::unique_ptr<TMemoryStream> FStream = std::make_unique<TMemoryStream>();
  BITMAPINFOHEADER FBitmapInfoHeader{};
  BITMAPINFO* FBitmapInfo = nullptr;
  std::int32_t FBrightness = 0, FContrast = 0, FHue = 0, FSaturation = 0;
  std::int32_t FHorzCenter = 0, FVertCenter = 0;
  bool FSizeSet = false;
  bool FBitCountSet = false;
  bool FPreview = false;
  std::uint16_t FBitCount = 0;
  TCaptureSize FCaptureSize;
  bool FAutoSize = false;

  void RebuildFrameBuffer();

 private:
  void RefreshBCHS();
  void RefreshVideoFraming();
  // Offset of pixel (x, y) in the pixel bytes, or -1 when it is outside the picture or would
  // reach past the pixel bytes.
  std::int64_t PixelOffset(std::int32_t x, std::int32_t y) const;

  // The pixel bytes last asked to be painted: a frame that leaves them as they were (a still, a
  // scene that does not move) is not painted again, which was most of a still's cost per frame.
  std::vector<std::uint8_t> FShownBits;

  // Shared with a grab step in progress, so that it can tell the component went away inside its
  // event handler.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
