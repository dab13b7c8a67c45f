#pragma once
// An emulated V4L2 capture card for tests: umockdev's preload library sends every call on
// /dev/videoN to this process, where the card answers them as a read()-only driver would and
// serves frames at its standard's rate. The preload redirects /dev and /sys for the whole process,
// and for the programs it starts: only test executables run under it use this.
#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emulated_card {

struct Input {
  std::string name;
  std::uint32_t type = V4L2_INPUT_TYPE_CAMERA;  // or V4L2_INPUT_TYPE_TUNER
};

struct Control {
  std::uint32_t id;  // V4L2_CID_BRIGHTNESS...
  const char* name;
  int minimum, maximum, step, default_value;
};

// What kind of card it is: the same shape for an analogue card and for cameras.
struct CardModel {
  std::string label;  // the case's name in test output
  std::string card;   // the driver's name for the card
  std::vector<Input> inputs;
  bool standards = false;  // NTSC and PAL; without them it is a camera at 30 frames per second
  int camera_width = 640, camera_height = 480;
  std::vector<std::uint32_t> formats;  // V4L2_PIX_FMT_...
  std::vector<Control> controls;
  // S_STD, S_FMT and S_INPUT answer EBUSY while another descriptor streams.
  bool busy_while_streaming = false;
};

// Inputs 0 Television (a tuner), 1 Composite1, 2 S-Video; NTSC 720x480 and PAL 720x576; YUYV,
// BGR24 and RGB24; brightness, contrast, saturation and hue.
CardModel TypicalAnalogueCard();
// One input, no standards (S_STD answers ENOTTY), YUYV.
CardModel OneInputCamera();
// One input, no standards, MJPEG only.
CardModel MjpegCamera();

// The card's controls as a typical analogue card has them: ranges unlike 0..100, so that a
// mapping that forgot them shows.
inline constexpr Control kBrightness{V4L2_CID_BRIGHTNESS, "Brightness", 0, 255, 1, 128};
inline constexpr Control kContrast{V4L2_CID_CONTRAST, "Contrast", 0, 127, 1, 64};
inline constexpr Control kSaturation{V4L2_CID_SATURATION, "Saturation", 0, 127, 1, 64};
inline constexpr Control kHue{V4L2_CID_HUE, "Hue", -128, 127, 1, 0};

// What each emulated picture holds: its top `dark_percent` of rows black, the rest light grey
// (red 214 after conversion, well above the station's threshold).
inline constexpr int kLightLuma = 200;

class Card {
 public:
  // Creates the testbed (one per process at a time) with the card as /dev/video`number`.
  explicit Card(CardModel model, int number = 0);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  std::string Path() const;
  const CardModel& Model() const;

  // The picture shown on `input`: its top `dark_percent` rows dark. By default input N shows
  // N * 20 percent.
  void SetPicture(int input, int dark_percent);

  // What the card holds now.
  int CurrentInput() const;
  v4l2_std_id CurrentStandard() const;
  int Control(std::uint32_t id) const;
  int SetInputCalls() const;  // S_INPUT calls that were taken
  int BusyAnswers() const;    // EBUSY answers given
  std::uint64_t FramesServed() const;
  int Opens() const;         // descriptors opened on the node so far
  int StreamStarts() const;  // descriptors that began reading frames

  // Unplugged: the node is gone (opening it fails with ENOENT) and every descriptor still open
  // gets ENODEV. Plugged back: the node is there again, its controls at their defaults, as a
  // card powered up again has them.
  void Unplug();
  void Plug();
  // Stalled: reads give nothing (EAGAIN after a short wait) while the device stays open.
  void Stall(bool stalled);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace emulated_card
