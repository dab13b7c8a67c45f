/*
 * Stands in for the card library: the kx functions below answer from one shared state instead of a
 * device. A test calls Reset with a Script, lets the code under test make its calls, then reads
 * back the recorded calls, the stored values and the counters. Most kx functions first record
 * their call, then note whether it came inside a session, and only then answer or store, so a call
 * that is refused still shows in the record. A session runs from a successful kxInit to kxExit.
 */
#include "scripted_kx.h"

#include <atomic>
#include <cstdio>

#include "cardlib/kxlib.h"

namespace scripted_kx {
namespace {

// The counters and the flag are atomic, so they can be read and raised without the mutex; the list
// of calls is touched only under Lock().
struct State {
  Script script;
  Values values;
  std::vector<std::string> calls;
  std::atomic<int> grabs{0};
  std::atomic<int> outside{0};
  std::atomic<bool> initialised{false};
};

// Built on first use, so it is ready whichever function is called first.
State& TheState() {
  static State state;
  return state;
}

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

// Writes the call as text, with commas only between arguments: kxSetVideoFraming with -1 and 5
// gives "kxSetVideoFraming(-1,5)", and no arguments give "kxInit()". The text is complete before
// the lock is taken, so the lock covers only the append.
template <typename... Args>
void Record(const char* name, Args... args) {
  std::string call = name;
  call += '(';
  bool first = true;
  ((call += (first ? "" : ","), call += std::to_string(args), first = false), ...);
  call += ')';
  const std::lock_guard<std::mutex> lock(Lock());
  TheState().calls.push_back(call);
}

// A call outside a session is only counted; the function goes on and answers as usual.
void CheckSession() {
  if (!TheState().initialised.load()) ++TheState().outside;
}

void Keep(int& field, int value) {
  if (value != -1) field = value;
}

}  // namespace

void Reset(Script script) {
  State& state = TheState();
  const std::lock_guard<std::mutex> lock(Lock());
  state.script = std::move(script);
  state.values = Values{};
  state.calls.clear();
  state.grabs = 0;
  state.outside = 0;
  // Cleared too, so a test that needs a session must go through kxInit after each Reset.
  state.initialised = false;
}

Script& CurrentScript() {
  return TheState().script;
}
Values& CurrentValues() {
  return TheState().values;
}

std::vector<std::string> TakeCalls() {
  const std::lock_guard<std::mutex> lock(Lock());
  std::vector<std::string> calls;
  // Swapping with an empty list hands over the calls and clears the record under one lock, so no
  // call is lost or returned twice.
  calls.swap(TheState().calls);
  return calls;
}

int GrabCount() {
  return TheState().grabs.load();
}
int CallsOutsideSession() {
  return TheState().outside.load();
}
bool Initialised() {
  return TheState().initialised.load();
}

}  // namespace scripted_kx

using scripted_kx::CurrentScript;
using scripted_kx::CurrentValues;

extern "C" {

int kxInit(void) {
  scripted_kx::Record("kxInit");
  const int result = CurrentScript().init_result;
  // A scripted failure leaves the flag as it was, so after Reset later calls count as outside a
  // session.
  if (result == 0) scripted_kx::TheState().initialised = true;
  return result;
}

int kxExit(void) {
  scripted_kx::Record("kxExit");
  // Checked before the flag is cleared: the first kxExit after kxInit is inside the session, a
  // second one is counted as outside.
  scripted_kx::CheckSession();
  scripted_kx::TheState().initialised = false;
  return 0;
}

int kxGrabImage(unsigned char* bits) {
  // Not recorded as a call (there are many); counted instead.
  scripted_kx::CheckSession();
  // Raised before the script runs, so failed grabs count as well.
  ++scripted_kx::TheState().grabs;
  return CurrentScript().grab ? CurrentScript().grab(bits) : 0;
}

int kxGetImageFormat(void) {
  scripted_kx::Record("kxGetImageFormat");
  scripted_kx::CheckSession();
  return CurrentScript().image_format_override.value_or(CurrentValues().image_format);
}

int kxSetImageFormat(int code) {
  scripted_kx::Record("kxSetImageFormat", code);
  scripted_kx::CheckSession();
  const int result = CurrentScript().set_image_format_result;
  if (result == 0) CurrentValues().image_format = code;
  return result;
}

// Not recorded. Each dimension is overridden on its own: a reported width of 640 with height 0
// answers 640 x 240 from the default values.
int kxGetCaptureSize(std::uint16_t* width, std::uint16_t* height) {
  scripted_kx::CheckSession();
  const auto& script = CurrentScript();
  *width = script.reported_width ? script.reported_width : CurrentValues().width;
  *height = script.reported_height ? script.reported_height : CurrentValues().height;
  return 0;
}

int kxSetCaptureSize(std::uint16_t width, std::uint16_t height) {
  scripted_kx::Record("kxSetCaptureSize", width, height);
  scripted_kx::CheckSession();
  const int result = CurrentScript().set_capture_size_result;
  if (result == 0) {
    CurrentValues().width = width;
    CurrentValues().height = height;
  }
  return result;
}

int kxGetBCHS(int* brightness, int* contrast, int* hue, int* saturation) {
  scripted_kx::Record("kxGetBCHS");
  scripted_kx::CheckSession();
  const auto& v = CurrentValues();
  *brightness = v.brightness;
  *contrast = v.contrast;
  *hue = v.hue;
  *saturation = v.saturation;
  return 0;
}

int kxSetBCHS(int brightness, int contrast, int hue, int saturation) {
  scripted_kx::Record("kxSetBCHS", brightness, contrast, hue, saturation);
  scripted_kx::CheckSession();
  auto& v = CurrentValues();
  scripted_kx::Keep(v.brightness, brightness);
  scripted_kx::Keep(v.contrast, contrast);
  scripted_kx::Keep(v.hue, hue);
  scripted_kx::Keep(v.saturation, saturation);
  return 0;
}

int kxGetVideoFraming(int* horizontal, int* vertical) {
  scripted_kx::Record("kxGetVideoFraming");
  scripted_kx::CheckSession();
  *horizontal = CurrentValues().horizontal;
  *vertical = CurrentValues().vertical;
  return 0;
}

int kxSetVideoFraming(int horizontal, int vertical) {
  scripted_kx::Record("kxSetVideoFraming", horizontal, vertical);
  scripted_kx::CheckSession();
  scripted_kx::Keep(CurrentValues().horizontal, horizontal);
  scripted_kx::Keep(CurrentValues().vertical, vertical);
  return 0;
}

int kxGetVideoRect(int* rect) {
  scripted_kx::Record("kxGetVideoRect");
  scripted_kx::CheckSession();
  for (int i = 0; i < 4; ++i) rect[i] = CurrentValues().rect[i];
  return 0;
}

int kxSetVideoRect(int a, int b, int c, int d) {
  scripted_kx::Record("kxSetVideoRect", a, b, c, d);
  scripted_kx::CheckSession();
  // A negative first value is refused with the stored rectangle unchanged; the other three are
  // stored as given.
  if (a < 0) return -1;
  const int values[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) CurrentValues().rect[i] = values[i];
  return 0;
}

// Defines a getter and setter pair over one field of Values. The setter stores its argument as it
// is, without going through Keep, and always succeeds.
#define SCRIPTED_SETTING(Name, field)          \
  int kxGet##Name(void) {                      \
    scripted_kx::Record("kxGet" #Name);        \
    scripted_kx::CheckSession();               \
    return CurrentValues().field;              \
  }                                            \
  int kxSet##Name(int value) {                 \
    scripted_kx::Record("kxSet" #Name, value); \
    scripted_kx::CheckSession();               \
    CurrentValues().field = value;             \
    return 0;                                  \
  }

SCRIPTED_SETTING(VideoStandard, standard)
SCRIPTED_SETTING(VideoSource, source)
SCRIPTED_SETTING(HorizontalFilter, filter)
SCRIPTED_SETTING(Field, field)
SCRIPTED_SETTING(CaptureMode, mode)
SCRIPTED_SETTING(AcqInterlace, interlace)
SCRIPTED_SETTING(ImageFlip, flip)
SCRIPTED_SETTING(ErrorDiffusion, diffusion)
SCRIPTED_SETTING(AdaptSourceSize, adapt)

}  // extern "C"
