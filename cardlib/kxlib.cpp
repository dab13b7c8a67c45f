// The card library's C functions: the settings a frame grabber keeps, checked and stored here on
// the caller's thread, and the source session that kxInit opens.
#include "cardlib/kxlib.h"

#include <array>
#include <memory>
#include <string>

#include "cardlib/conversion_check.h"
#include "cardlib/frame_convert.h"
#include "cardlib/image_probe.h"
#include "cardlib/kx_formats.h"
#include "cardlib/kxconfig.h"
#include "cardlib/pipeline.h"
#include "cardlib/session.h"
#include "cardlib/source_text.h"
#include "cardlib/start_cancel.h"

namespace {

using cardlib::Bchs;
using cardlib::CaptureMode;
using cardlib::ScaleFilter;

constexpr int kMaxFraming = 65535;

// Values after kxInit: what a card shows before anyone configures it.
struct CardSettings {
  int image_format = 4;  // 24 bits
  std::uint16_t width = 320;
  std::uint16_t height = 240;
  Bchs bchs;
  int framing_h = 0;
  int framing_v = 0;
  std::array<int, 4> rect = {0, 0, 0, 0};  // whole source
  int standard = 1;                        // NTSC
  int source = 0;                          // composite
  int filter = -1;                         // the best
  int field = 0;                           // even
  int capture_mode = 2;                    // auto
  int interlace = 0;                       // normal field order
  int flip = 1;                            // bottom-up rows: upright in a bitmap
  int diffusion = 0;
  int adapt = 1;  // scale the source into the capture size
};

struct Library {
  cardlib::SourceConfig config;
  CardSettings settings;
  std::unique_ptr<cardlib::Session> session;
  cardlib::Failure last_error;
  bool ended = false;   // how the last session finished, for kxSourceEnded after kxExit
  std::string problem;  // kxSourceProblem's text
  std::string warning;  // kxSourceWarning's text
};

// Never destroyed: a session still open when the program ends must not be torn down while
// GStreamer itself is being unloaded.
Library& Lib() {
  static Library* library = new Library;
  return *library;
}

int Fail(const std::string& reason, KxErrorKind kind = kxeOther) {
  Lib().last_error.Set(reason, kind);
  return 1;
}

int Fail(const cardlib::Failure& failure) {
  Lib().last_error = failure;
  if (Lib().last_error.kind == kxeNone) Lib().last_error.kind = kxeOther;
  return 1;
}

int NotOpen() {
  return Fail("the card library is not initialised");
}

bool InRange(int value, int low, int high) {
  return value >= low && value <= high;
}

ScaleFilter FilterOf(int code) {
  switch (code) {
    case 0:
      return ScaleFilter::kNearest;
    case 1:
      return ScaleFilter::kLinear;
    case 2:
      return ScaleFilter::kCatmullRom;
    case 4:
      return ScaleFilter::kMitchell;
    default:  // 3 and the best (-1): the widest filter
      return ScaleFilter::kLanczos3;
  }
}

cardlib::ConvertSettings ConvertSettingsOf(const CardSettings& s) {
  cardlib::ConvertSettings c;
  c.width = s.width;
  c.height = s.height;
  c.bytes_per_pixel = kx::BitsOfFormat(s.image_format) / 8;
  c.bottom_up = s.flip != 0;
  c.rect = s.rect;
  c.framing_h = s.framing_h;
  c.framing_v = s.framing_v;
  c.adapt = s.adapt != 0;
  c.mode = static_cast<CaptureMode>(s.capture_mode);
  c.field = s.field;
  c.swap_fields = s.interlace != 0;
  c.filter = FilterOf(s.filter);
  c.bchs = s.bchs;
  c.dither = s.diffusion != 0;
  return c;
}

// Stores an enumeration-like setting when it is in range.
int SetChoice(int* field, int value, int low, int high, const char* name) {
  if (!Lib().session) return NotOpen();
  if (!InRange(value, low, high))
    return Fail(std::string(name) + " " + std::to_string(value) + " is out of range");
  *field = value;
  return 0;
}

}  // namespace

extern "C" {

int kxConfigureSource(const char* source) {
  if (source == nullptr) return Fail("no source given");
  cardlib::SourceChoice choice;
  cardlib::Failure error;
  if (!cardlib::ParseSource(source, &choice, &error)) return Fail(error);
  if (choice.kind == cardlib::SourceKind::kTest) {
    if (!cardlib::EnsureGstInit(&error)) return Fail(error);
    if (!cardlib::IsKnownTestPattern(choice.location))
      return Fail("unknown test pattern '" + choice.location + "'; the patterns are " +
                      cardlib::TestPatternNames(),
                  kxeNotFound);
  }
  // The name is only a hint: a video named like a picture plays, a picture under any name is
  // a still.
  cardlib::DecideKindByContent(&choice);
  Library& lib = Lib();
  lib.config.choice = choice;
  lib.config.renderer = nullptr;
  return 0;
}

void kxConfigureRenderer(kxFrameRenderer render, void* user, int width, int height) {
  Library& lib = Lib();
  lib.config.renderer = render;
  lib.config.renderer_user = user;
  lib.config.renderer_width = width;
  lib.config.renderer_height = height;
}

void kxConfigureUnpaced(int unpaced) {
  Lib().config.unpaced = unpaced != 0;
}

void kxConfigureVideoInput(const char* input) {
  Lib().config.video_input = input != nullptr ? input : "";
}

void kxConfigureVideoStandard(int standard) {
  Lib().config.video_standard = standard == 0 || standard == 1 ? standard : -1;
  Lib().config.standard_chosen = Lib().config.video_standard >= 0;
}

int kxSourceEnded(void) {
  Library& lib = Lib();
  if (!lib.session) return lib.ended ? 1 : 0;
  if (!lib.session->Ended()) return 0;
  // The end may come without a failed grab (the last frame taken, then nothing asked): its
  // reason is there for kxLastError all the same.
  lib.last_error = lib.session->EndReason();
  return 1;
}

int kxWholeFrameFallbacks(void) {
  return cardlib::WholeFrameFallbacks();
}

int kxSourceStalled(void) {
  Library& lib = Lib();
  lib.problem.clear();
  return lib.session && lib.session->Stalled(&lib.problem) ? 1 : 0;
}

const char* kxSourceProblem(void) {
  return Lib().problem.c_str();
}

const char* kxSourceWarning(void) {
  Library& lib = Lib();
  lib.warning.clear();
  if (lib.session) lib.session->TakeWarning(&lib.warning);
  return lib.warning.c_str();
}

void kxCancelStart(void) {
  cardlib::CancelWaits();
}

const char* kxLastError(void) {
  return Lib().last_error.reason.c_str();
}

int kxLastErrorKind(void) {
  return Lib().last_error.kind;
}

int kxInit(void) {
  Library& lib = Lib();
  if (lib.session) return Fail("the card library is already initialised");
  lib.last_error.clear();
  lib.ended = false;
  lib.settings = CardSettings{};
  if (lib.config.video_standard >= 0) lib.settings.standard = lib.config.video_standard;
  cardlib::Failure error;
  // Pictures are first read for the card's own settings at the nearest pixel: a wider filter
  // would keep nearly all of a big one, and the first grab reads it again for the settings it
  // is given.
  cardlib::ConvertSettings first = ConvertSettingsOf(lib.settings);
  first.filter = cardlib::ScaleFilter::kNearest;
  lib.session = cardlib::Session::Open(lib.config, lib.settings.standard == 1, first, &error);
  return lib.session ? 0 : Fail(error);
}

int kxExit(void) {
  Library& lib = Lib();
  if (lib.session) lib.ended = lib.session->Ended();
  lib.session.reset();
  return 0;
}

int kxGrabImage(unsigned char* bits) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  if (bits == nullptr) return Fail("no frame buffer to write into");
  cardlib::Failure error;
  cardlib::ConvertSettings settings = ConvertSettingsOf(lib.settings);
  settings.bchs = lib.session->SoftwarePicture(settings.bchs);
  if (lib.session->Grab(settings, bits, &error)) return 0;
  return Fail(error);
}

int kxGetImageFormat(void) {
  return Lib().settings.image_format;
}

int kxSetImageFormat(int code) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  if (!kx::IsSettableFormat(code))
    return Fail("image format " + std::to_string(code) + " is not 2, 4 or 9");
  if (!kx::FitsFrameBuffer(lib.settings.width, lib.settings.height, kx::BitsOfFormat(code)))
    return Fail("the frame buffer would be too large at this capture size");
  lib.settings.image_format = code;
  return 0;
}

int kxGetCaptureSize(std::uint16_t* width, std::uint16_t* height) {
  if (width == nullptr || height == nullptr) return Fail("no place for the capture size");
  *width = Lib().settings.width;
  *height = Lib().settings.height;
  return 0;
}

int kxSetCaptureSize(std::uint16_t width, std::uint16_t height) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  if (width == 0 || height == 0) return Fail("the capture size must not be empty");
  if (!kx::FitsFrameBuffer(width, height, kx::BitsOfFormat(lib.settings.image_format)))
    return Fail("the frame buffer would be too large at this capture size");
  lib.settings.width = width;
  lib.settings.height = height;
  return 0;
}

int kxGetBCHS(int* brightness, int* contrast, int* hue, int* saturation) {
  if (!brightness || !contrast || !hue || !saturation) return Fail("no place for the values");
  Bchs bchs = Lib().settings.bchs;
  // What a card does itself, it is asked for.
  if (Lib().session) Lib().session->ReadPictureControls(&bchs);
  *brightness = bchs.brightness;
  *contrast = bchs.contrast;
  *hue = bchs.hue;
  *saturation = bchs.saturation;
  return 0;
}

int kxSetBCHS(int brightness, int contrast, int hue, int saturation) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  const std::array<int, 4> values = {brightness, contrast, hue, saturation};
  for (int v : values)
    if (v != -1 && !InRange(v, 0, 100)) return Fail("colour values run from 0 to 100");
  Bchs& bchs = lib.settings.bchs;
  if (brightness != -1) bchs.brightness = brightness;
  if (contrast != -1) bchs.contrast = contrast;
  if (hue != -1) bchs.hue = hue;
  if (saturation != -1) bchs.saturation = saturation;
  lib.session->SetPictureControls(bchs);
  return 0;
}

int kxGetVideoFraming(int* horizontal, int* vertical) {
  if (!horizontal || !vertical) return Fail("no place for the values");
  *horizontal = Lib().settings.framing_h;
  *vertical = Lib().settings.framing_v;
  return 0;
}

int kxSetVideoFraming(int horizontal, int vertical) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  for (int v : {horizontal, vertical})
    if (v != -1 && !InRange(v, 0, kMaxFraming))
      return Fail("framing runs from 0 to " + std::to_string(kMaxFraming) + " pixels");
  if (horizontal != -1) lib.settings.framing_h = horizontal;
  if (vertical != -1) lib.settings.framing_v = vertical;
  return 0;
}

int kxGetVideoRect(int* rect) {
  if (rect == nullptr) return Fail("no place for the rectangle");
  for (std::size_t i = 0; i < 4; ++i) rect[i] = Lib().settings.rect[i];
  return 0;
}

// Left, top, right, bottom in source pixels, right and bottom exclusive; all zero for the whole
// source. The rectangle must lie inside the source's current frame.
int kxSetVideoRect(int left, int top, int right, int bottom) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  const std::array<int, 4> rect = {left, top, right, bottom};
  if (rect != std::array<int, 4>{0, 0, 0, 0}) {
    int source_width = 0, source_height = 0;
    lib.session->SourceSize(&source_width, &source_height);
    if (left < 0 || top < 0 || right <= left || bottom <= top)
      return Fail("the video rectangle needs 0 <= left < right and 0 <= top < bottom");
    if (right > source_width || bottom > source_height)
      return Fail("the video rectangle reaches outside the " + std::to_string(source_width) +
                  " x " + std::to_string(source_height) + " source");
  }
  lib.settings.rect = rect;
  return 0;
}

int kxGetVideoStandard(void) {
  return Lib().settings.standard;
}

int kxSetVideoStandard(int standard) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  if (!InRange(standard, 0, 1))
    return Fail("video standard " + std::to_string(standard) + " is out of range");
  // The operator's choice stands in for the stored one.
  if (lib.config.video_standard >= 0) standard = lib.config.video_standard;
  lib.settings.standard = standard;
  lib.session->SetStandard(standard == 1);
  return 0;
}

int kxGetVideoSource(void) {
  return Lib().settings.source;
}

int kxSetVideoSource(int source) {
  Library& lib = Lib();
  if (!lib.session) return NotOpen();
  if (!InRange(source, 0, 1))
    return Fail("video source " + std::to_string(source) + " is out of range");
  // Inputs are found by name: the index of the composite input differs from card to card (on
  // most analogue cards input 0 is the tuner). The operator's choice stands in for composite.
  std::string choice = "s-video";
  if (source == 0) choice = lib.config.video_input.empty() ? "composite" : lib.config.video_input;
  std::string problem;
  if (!lib.session->SetInput(choice, &problem)) return Fail(problem, kxeNotFound);
  lib.settings.source = source;
  return 0;
}

int kxGetHorizontalFilter(void) {
  return Lib().settings.filter;
}
int kxSetHorizontalFilter(int filter) {
  return SetChoice(&Lib().settings.filter, filter, -1, 4, "horizontal filter");
}

int kxGetField(void) {
  return Lib().settings.field;
}
int kxSetField(int field) {
  return SetChoice(&Lib().settings.field, field, 0, 1, "field");
}

int kxGetCaptureMode(void) {
  return Lib().settings.capture_mode;
}
int kxSetCaptureMode(int mode) {
  return SetChoice(&Lib().settings.capture_mode, mode, 0, 2, "capture mode");
}

int kxGetAcqInterlace(void) {
  return Lib().settings.interlace;
}
int kxSetAcqInterlace(int order) {
  return SetChoice(&Lib().settings.interlace, order, 0, 1, "field order");
}

int kxGetImageFlip(void) {
  return Lib().settings.flip;
}
int kxSetImageFlip(int on) {
  return SetChoice(&Lib().settings.flip, on, 0, 1, "image flip");
}

int kxGetErrorDiffusion(void) {
  return Lib().settings.diffusion;
}
int kxSetErrorDiffusion(int on) {
  return SetChoice(&Lib().settings.diffusion, on, 0, 1, "error diffusion");
}

int kxGetAdaptSourceSize(void) {
  return Lib().settings.adapt;
}
int kxSetAdaptSourceSize(int on) {
  return SetChoice(&Lib().settings.adapt, on, 0, 1, "adapt source size");
}

}  // extern "C"
