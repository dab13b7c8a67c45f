#pragma once
// Configuration of the capture card library that comes before kxInit: which source it opens and
// how fast it delivers. Called by the program's entry point only.
extern "C" {

// Renders one frame of an in-process source: width x height pixels, 3 bytes each in the order
// red, green, blue, rows top-down, `stride` bytes from one row to the next. Called on a thread of
// the library's own, one frame at a time.
typedef void (*kxFrameRenderer)(void* user, unsigned char* rgb, int width, int height, int stride);

// The source for the next kxInit: a V4L2 device path (/dev/videoN, the default /dev/video0), a
// video file or URI, a still image (PNG, JPEG), an image sequence with a printf-style %d, or
// test:PATTERN with a videotestsrc pattern name. Returns 0 when the text names a source of one of
// these kinds; whether it can be opened is found out by kxInit. Otherwise non-zero, with the
// reason in kxLastError().
int kxConfigureSource(const char* source);

// An in-process source of width x height frames at 29.97 frames per second (or unpaced).
void kxConfigureRenderer(kxFrameRenderer render, void* user, int width, int height);

// Non-zero: frames as fast as they can be made instead of in real time (not for live devices).
void kxConfigureUnpaced(int unpaced);

// The input of a capture card for the next kxInit, in place of the stored one (composite):
// "composite" (the card's first input named so, else its first camera input that is not a tuner),
// "s-video", an input number, or an input's name as the card lists it. A card with one input uses
// it for "composite" and "s-video". Null or empty: composite. An input the card does not have
// fails kxInit, naming the card's inputs.
void kxConfigureVideoInput(const char* input);

// The analog standard for the next kxInit, in place of the stored one (NTSC): 1 NTSC, 0 PAL,
// anything else the stored one. A chosen standard the card does not offer fails kxInit; the
// stored one is left alone on cameras, which have none.
void kxConfigureVideoStandard(int standard);

// Non-zero once the source has ended (end of a file or an image sequence) or failed for good:
// no more frames will come until the next kxInit.
int kxSourceEnded(void);

// Non-zero while a live source (a V4L2 device, a network stream, a FIFO) has delivered no frame for
// a second or more. A live source that fails or whose stream ends after it has delivered is opened
// again once a second until it delivers; frames that waited in buffers meanwhile are dropped.
int kxSourceStalled(void);

// Why the stalled source delivers nothing (its error, or that its stream ended), or an empty text
// when it only went quiet. Valid until the next call.
const char* kxSourceProblem(void);

// The oldest warning about the source not yet asked for (a picture of which only a part could
// be decoded is shown with it), or an empty text when there is none. Valid until the next call.
const char* kxSourceWarning(void);

// How many YUV layouts (a format with its colorimetry) this machine's videoconvert was found to
// turn into RGB otherwise than the library's own conversion, checked at each layout's first
// frame: frames of those are converted whole, which is slower but counts the same. 0 normally.
int kxWholeFrameFallbacks(void);

// The program is ending: a kxInit waiting for the first frame gives up at once (and so does
// every later wait for a frame). Async-signal-safe: meant for a signal handler.
void kxCancelStart(void);

// Why the last call failed, or why the source ended; an empty text if nothing failed.
const char* kxLastError(void);

// What kind of failure kxLastError() describes, so that a program can choose its advice (a
// missing device, a missing group membership...) without reading the text.
enum KxErrorKind {
  kxeNone = 0,        // nothing failed
  kxeNotFound = 1,    // no such device, file or image
  kxePermission = 2,  // it exists but may not be opened
  kxeBusy = 3,        // another program holds the device
  kxeUnreadable = 4,  // opened, but it holds no video that can be decoded
  kxeOther = 5,
};
int kxLastErrorKind(void);

}  // extern "C"
