#pragma once
// The capture card library, as the capture component calls it. Every call is made on the main
// thread, one at a time, between one kxInit and one kxExit. Where a result of 0 means success,
// any other result is a failure.
#include <cstdint>

extern "C" {

int kxInit(void);
int kxExit(void);

// Writes one frame, at the current capture size and image format, into the pixel bytes that start
// at `bits`; 0 once it has done so.
int kxGrabImage(unsigned char* bits);

int kxGetImageFormat(void);
int kxSetImageFormat(int code);  // 2, 4 or 9: 16, 24 or 32 bits per pixel

int kxGetCaptureSize(std::uint16_t* width, std::uint16_t* height);
int kxSetCaptureSize(std::uint16_t width, std::uint16_t height);

// -1 leaves that value unchanged.
int kxGetBCHS(int* brightness, int* contrast, int* hue, int* saturation);
int kxSetBCHS(int brightness, int contrast, int hue, int saturation);
int kxGetVideoFraming(int* horizontal, int* vertical);
int kxSetVideoFraming(int horizontal, int vertical);

int kxGetVideoRect(int* rect);  // four integers
int kxSetVideoRect(int a, int b, int c, int d);

int kxGetVideoStandard(void);
int kxSetVideoStandard(int standard);
int kxGetVideoSource(void);
int kxSetVideoSource(int source);
int kxGetHorizontalFilter(void);
int kxSetHorizontalFilter(int filter);  // -1: the best one
int kxGetField(void);
int kxSetField(int field);
int kxGetCaptureMode(void);
int kxSetCaptureMode(int mode);
int kxGetAcqInterlace(void);
int kxSetAcqInterlace(int order);

// Other than 0 means on; the setters take 1 for on, 0 for off.
int kxGetImageFlip(void);
int kxSetImageFlip(int on);
int kxGetErrorDiffusion(void);
int kxSetErrorDiffusion(int on);
int kxGetAdaptSourceSize(void);
int kxSetAdaptSourceSize(int on);

}  // extern "C"
