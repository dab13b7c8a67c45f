#pragma once
// The main window on real parts: a still-image source through the card library, and a
// pseudo-terminal standing in for the lens controller's serial line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QPushButton>
#include <chrono>
#include <string>

#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/thread.h"
#include "station/Unit1.h"
#include "support/pty_far_end.h"
#include "support/serve_until.h"
#include "support/test_folder.h"
#include "support/test_image.h"

// Counts what the frame handler reports.
class FrameCounter : public FrameReport {
 public:
  void FrameHandled(const FrameOutcome& frame) override {
    ++handled;
    whole_pulses += frame.sent == PulseSent::Whole ? 1 : 0;
    failed_pulses += frame.sent == PulseSent::Failed ? 1 : 0;
    if (frame.analysed) {
      ++analysed_frames;
      last = frame;
    }
  }
  int handled = 0;
  int analysed_frames = 0;
  int whole_pulses = 0;
  int failed_pulses = 0;
  FrameOutcome last{.dark_pixels = -1};
};

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(line_.Path().empty());
    settings_ = {.pulse_length = std::chrono::milliseconds(1), .serial_device = line_.Path()};
  }

  void TearDown() override { CloseForm(); }

  // A 320 x 240 picture of `bright` pixels with `dark` black pixels.
  std::string WriteImage(int dark, test_image::Rgb bright = {200, 120, 40}) {
    const std::string path = test_folder::File("picture_" + std::to_string(dark) + ".png");
    test_image::Write(test_image::DarkPixels(320, 240, dark, bright), path);
    return path;
  }

  // The window on `source`, telling `report` (by default the fixture's counter) of every frame.
  void OpenForm(const std::string& source, FrameReport* report = nullptr) {
    ASSERT_EQ(kxConfigureSource(source.c_str()), 0) << kxLastError();
    kxConfigureUnpaced(1);
    Application->CreateForm(Form1, settings_);
    Form1->SetFrameReport(report ? report : &counter_);
  }

  void CloseForm() {
    if (!Form1) return;
    FreeObject(Form1);
    Form1 = nullptr;
    TThread::CheckSynchronize(0);
  }

  static void Click(TButton* button) { static_cast<QPushButton*>(button->Widget())->click(); }

  PtyFarEnd line_{test_folder::FreshName("line")};  // the lens controller's end of the line
  StationSettings settings_;                        // what the next OpenForm makes the window with
  FrameCounter counter_;
};
