/*
 * Checks how a capture card's input, standard and picture controls are chosen, with no card
 * present. The first two tests hand device paths to the functions that open them, and look at the
 * result, the error text and what was left alone. The other two feed made-up input lists and
 * control ranges to the functions that work on plain values, one table row per rule.
 */
#include "cardlib/v4l2_device.h"

#include <gtest/gtest.h>

#include "cardlib/session.h"

namespace cardlib {
namespace {

// No capture device is needed to check what happens without one.
TEST(CardlibDevice, NoDeviceOrNoCaptureDeviceChangesNothing) {
  // No input has this index, so the last check shows that neither call wrote its output.
  int input = -1;
  std::string problem;
  EXPECT_EQ(SetDeviceInput("/dev/video99", "1", &input, &problem), DeviceChange::kFailed);
  EXPECT_EQ(SetDeviceStandard("/dev/video99", false, &problem), DeviceChange::kFailed);
  // /dev/null opens but answers no video request, and that must be told apart from a path that
  // cannot be opened.
  EXPECT_EQ(SetDeviceInput("/dev/null", "1", &input, &problem), DeviceChange::kNotOffered);
  EXPECT_EQ(SetDeviceStandard("/dev/null", true, &problem), DeviceChange::kNotOffered);
  EXPECT_EQ(input, -1);
}

// A reopening that finds the card away must fail before the pipeline: a card plugged in between
// would otherwise stream at its own defaults (input, standard, picture) until it is lost again.
TEST(CardlibDevice, ChoicesForACardThatIsAwayFailTheAttempt) {
  DeviceChoices choices;
  choices.input = "s-video";
  choices.controls[0].offered = true;
  Failure error;
  // The error is about the path and names neither the input nor the control, since the attempt
  // ends at the opening.
  EXPECT_FALSE(Session::ApplyDeviceChoices("/dev/video99", &choices, &error));
  EXPECT_EQ(error.kind, kxeNotFound);
  EXPECT_EQ(error.reason, "cannot open '/dev/video99': No such file or directory");
}

// A number is an index within the list, so "4" among four inputs gives -1; names match in any
// case. "composite" takes Composite1, the first that fits, while "Composite3" takes its own input.
TEST(CardlibDevice, InputsAreChosenByName) {
  const DeviceInput tuner{"Television", true, false};
  const std::vector<DeviceInput> analogue = {
      tuner, {"Composite1", false, true}, {"S-Video", false, true}, {"Composite3", false, true}};
  const std::vector<DeviceInput> unnamed = {tuner, {"Video in", false, true}};
  const std::vector<DeviceInput> camera = {{"Camera 1", false, true}};
  const std::vector<DeviceInput> tuner_only = {tuner};
  struct Case {
    const std::vector<DeviceInput>* inputs;
    std::string choice;
    int expected;
  };
  const Case cases[] = {
      {&analogue, "composite", 1},  // not input 0, the tuner
      {&analogue, "COMPOSITE", 1},
      {&analogue, "s-video", 2},
      {&analogue, "svideo", 2},
      {&analogue, "0", 0},
      {&analogue, "3", 3},
      {&analogue, "4", -1},
      {&analogue, "Composite3", 3},
      {&analogue, "composite3", 3},
      {&analogue, "Composite", 1},
      {&analogue, "HDMI", -1},
      {&unnamed, "composite", 1},  // the first camera input that is
                                   // not a tuner
      {&unnamed, "s-video", -1},
      {&camera, "composite", 0},
      {&camera, "s-video", 0},
      {&camera, "1", -1},
      {&camera, "Camera 1", 0},
      {&tuner_only, "composite", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice + " among " + InputList(*c.inputs));
    EXPECT_EQ(PickInput(*c.inputs, c.choice), c.expected);
  }
  // The single tuner above was taken for want of another input; with two there is no such sole
  // choice.
  EXPECT_EQ(PickInput({tuner, tuner}, "composite"), -1);
  EXPECT_EQ(InputList(analogue), "0 Television, 1 Composite1, 2 S-Video, 3 Composite3");
}

// The percentage is taken of the span, rounded and added to the minimum: 50 of -128..127 is 127.5,
// rounded to 128, which gives 0.
TEST(CardlibDevice, ControlValuesMapOntoTheControlsRange) {
  struct Case {
    DeviceControl control;
    int percent, value;
  };
  const Case cases[] = {
      {{true, 0, 255}, 0, 0},        {{true, 0, 255}, 50, 128},    {{true, 0, 255}, 100, 255},
      {{true, -128, 127}, 50, 0},    {{true, -128, 127}, 0, -128}, {{true, -128, 127}, 100, 127},
      {{true, 0, 65535}, 50, 32768}, {{true, 0, 127}, 50, 64},     {{true, 0, 127}, 25, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.control.minimum) + ".." + std::to_string(c.control.maximum) +
                 " at " + std::to_string(c.percent));
    EXPECT_EQ(ControlValue(c.control, c.percent), c.value);
    // The way back rounds too: 128 of 255 is 50.2 percent, so 50 again.
    EXPECT_EQ(ControlPercent(c.control, c.value), c.percent);
  }
}

}  // namespace
}  // namespace cardlib
