// TKavex: construction, destruction and the settings that go to the card library.
#include "capture/TKavex.h"

#include "cardlib/kx_formats.h"
#include "cardlib/kxlib.h"

void TKavex::LibrarySession::Open() {
  if (kxInit() != 0) throw EInit("Fail to initialize Kavex.");
  open_ = true;
}

void TKavex::LibrarySession::Close() {
  if (open_) kxExit();
  open_ = false;
}

// Should a step throw, the members already made give back what they hold: the pump is
// cancelled before the library session closes, and the frame buffer goes with its stream.
TKavex::TKavex(TComponent* owner) : TGraphicControl(owner) {
  OnReceiveImage = nullptr;
  FCaptureSize = TCaptureSize{0, 0};
  SetWidth(320);
  SetHeight(240);
  FBitCountSet = false;
  FSizeSet = false;
  FAutoSize = false;
  library_.Open();

  // The card's defaults, in an order that matters. Standard and input come first: they choose
  // the signal that the picture settings after them act on. The colour chain passes on the value
  // read back from the library each time, so that all four agree with what the card holds even
  // where it keeps 50 as a value of its own. Size and bit count come last, together: the frame
  // buffer is built from both, and each is checked against the other.
  SetVideoStandard(kvsNTSC);
  SetVideoSource(kvsComposite);
  SetSaturation(50);
  SetHue(Saturation());
  SetContrast(Hue());
  SetBrightness(Contrast());
  SetImageFlip(true);
  SetAcqInterlace(kaiNormal);
  SetCaptureMode(kcmAuto);
  SetField(kfEven);
  SetAdaptSourceSize(true);
  SetHorizontalFilter(khfL0C3);
  SetErrorDiffusion(false);
  SetSizeAndBitCount(TCaptureSize{320, 240}, 24);

  FReadThread.reset(new TKavexReadThread);
  FReadThread->FOnRead = [this](TObject* sender) { ReadImage(sender); };
  SetPreview(true);
  if (!ComponentState().Contains(csDesigning)) FReadThread->SetSuspended(false);
}

TKavex::~TKavex() {
  *alive_ = false;
  // A turn may be waiting for the main thread: it is cancelled, never run, so nothing reaches
  // this component or the library once it is gone.
  FReadThread.reset();
  library_.Close();
  FImageBits = nullptr;
  FBitmapInfo = nullptr;
}

// --- Bit count and capture size ---

std::uint16_t TKavex::BitCount() const {
  const int bits = kx::BitsOfFormat(kxGetImageFormat());
  if (bits == 0) throw EBitCount("Invalid Kavex bit count.");
  return static_cast<std::uint16_t>(bits);
}

void TKavex::SetBitCount(std::uint16_t value) {
  const int code = kx::FormatOfBits(value);
  if (code == 0) throw EBitCount("Implementation: Kavex display bits are only 16, 24, or 32.");
  // A frame too large for the frame buffer's range is refused before the library hears of it.
  if (FSizeSet && !kx::FitsFrameBuffer(FCaptureSize.Width, FCaptureSize.Height, value))
    throw EBitCount("Fail to set bit count.");
  if (kxSetImageFormat(code) != 0) throw EBitCount("Fail to set bit count.");
  FBitCount = value;
  FBytesPerPixel = value / 8 + (value % 8 != 0 ? 1 : 0);
  FBitCountSet = true;
  RebuildFrameBuffer();
}

void TKavex::SetCaptureSize(const TCaptureSize& size) {
  if (FBitCountSet && !kx::FitsFrameBuffer(size.Width, size.Height, FBitCount))
    throw ECaptureSize("Fail to set capture size.");
  if (kxSetCaptureSize(size.Width, size.Height) != 0)
    throw ECaptureSize("Fail to set capture size.");
  FCaptureSize = size;
  FSizeSet = true;
  RebuildFrameBuffer();
  Invalidate();
}

void TKavex::SetSizeAndBitCount(TCaptureSize size, std::uint16_t bit_count) {
  SetCaptureSize(size);
  SetBitCount(bit_count);
}

void TKavex::SetAutoSize(bool value) {
  FAutoSize = value;
  if (!value) return;
  const TCaptureSize size = GetCaptureSize();
  SetWidth(size.Width);
  SetHeight(size.Height);
}

TVideoRect TKavex::GetVideoRect() {
  TVideoRect rect;
  kxGetVideoRect(rect.Values);
  return rect;
}

int TKavex::SetVideoRect(TVideoRect rect) {
  return kxSetVideoRect(rect.Values[0], rect.Values[1], rect.Values[2], rect.Values[3]);
}

// --- Colour balance and framing: each read asks the library for the whole group ---

void TKavex::RefreshBCHS() {
  kxGetBCHS(&FBrightness, &FContrast, &FHue, &FSaturation);
}
void TKavex::RefreshVideoFraming() {
  kxGetVideoFraming(&FHorzCenter, &FVertCenter);
}

int TKavex::Brightness() {
  RefreshBCHS();
  return FBrightness;
}
int TKavex::Contrast() {
  RefreshBCHS();
  return FContrast;
}
int TKavex::Hue() {
  RefreshBCHS();
  return FHue;
}
int TKavex::Saturation() {
  RefreshBCHS();
  return FSaturation;
}
void TKavex::SetBrightness(int value) {
  kxSetBCHS(value, -1, -1, -1);
}
void TKavex::SetContrast(int value) {
  kxSetBCHS(-1, value, -1, -1);
}
void TKavex::SetHue(int value) {
  kxSetBCHS(-1, -1, value, -1);
}
void TKavex::SetSaturation(int value) {
  kxSetBCHS(-1, -1, -1, value);
}

int TKavex::HorzCenter() {
  RefreshVideoFraming();
  return FHorzCenter;
}
int TKavex::VertCenter() {
  RefreshVideoFraming();
  return FVertCenter;
}
void TKavex::SetHorzCenter(int value) {
  kxSetVideoFraming(value, -1);
}
void TKavex::SetVertCenter(int value) {
  kxSetVideoFraming(-1, value);
}

// --- Plain settings: the library's number or switch, results ignored ---

bool TKavex::ImageFlip() const {
  return kxGetImageFlip() != 0;
}
void TKavex::SetImageFlip(bool value) {
  kxSetImageFlip(value ? 1 : 0);
}
bool TKavex::ErrorDiffusion() const {
  return kxGetErrorDiffusion() != 0;
}
void TKavex::SetErrorDiffusion(bool value) {
  kxSetErrorDiffusion(value ? 1 : 0);
}
bool TKavex::AdaptSourceSize() const {
  return kxGetAdaptSourceSize() != 0;
}
void TKavex::SetAdaptSourceSize(bool value) {
  kxSetAdaptSourceSize(value ? 1 : 0);
}

TKavexVideoStandard TKavex::VideoStandard() const {
  return static_cast<TKavexVideoStandard>(kxGetVideoStandard());
}
void TKavex::SetVideoStandard(TKavexVideoStandard value) {
  kxSetVideoStandard(value);
}
TKavexVideoSource TKavex::VideoSource() const {
  return static_cast<TKavexVideoSource>(kxGetVideoSource());
}
void TKavex::SetVideoSource(TKavexVideoSource value) {
  kxSetVideoSource(value);
}
TKavexHorizontalFilter TKavex::HorizontalFilter() const {
  return static_cast<TKavexHorizontalFilter>(kxGetHorizontalFilter());
}
void TKavex::SetHorizontalFilter(TKavexHorizontalFilter value) {
  kxSetHorizontalFilter(value);
}
TKavexField TKavex::Field() const {
  return static_cast<TKavexField>(kxGetField());
}
void TKavex::SetField(TKavexField value) {
  kxSetField(value);
}
TKavexCaptureMode TKavex::CaptureMode() const {
  return static_cast<TKavexCaptureMode>(kxGetCaptureMode());
}
void TKavex::SetCaptureMode(TKavexCaptureMode value) {
  kxSetCaptureMode(value);
}
TKavexAcqInterlace TKavex::AcqInterlace() const {
  return static_cast<TKavexAcqInterlace>(kxGetAcqInterlace());
}
void TKavex::SetAcqInterlace(TKavexAcqInterlace value) {
  kxSetAcqInterlace(value);
}
