#pragma once
// The main window on real parts: a still-image source through the card library, and a
// pseudo-terminal standing in for the lens controller's serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QImage>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "Unit1.h"
#include "application.h"
#include "cardlib/kxconfig.h"
#include "thread.h"

// The other end of the station's serial line.
class LensLine {
 public:
  LensLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
  }
  ~LensLine() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }
  void Write(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "write to the lens line failed";
  }
  // Writes when the line takes it within a moment; a full line (nobody reading) is no failure.
  void Offer(const std::string& bytes) {
    pollfd pfd{master_, POLLOUT, 0};
    if (poll(&pfd, 1, 10) == 1 && (pfd.revents & POLLOUT) &&
        write(master_, bytes.data(), bytes.size()) < 0) {
      // The station's end is closed between rounds: the bytes just do not go.
    }
  }

  // What the station has written, waiting up to `ms` for the first byte and then until quiet.
  std::string Read(int ms = 200) {
    std::string data;
    pollfd pfd{master_, POLLIN, 0};
    int wait = ms;
    while (poll(&pfd, 1, wait) > 0 && (pfd.revents & POLLIN)) {
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      wait = 50;
    }
    return data;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Counts what the frame handler reports.
class FrameCounter : public FrameReport {
 public:
  void FrameHandled(bool analysed, int dark_pixels, analysis::Pulse pulse) override {
    ++handled;
    if (analysed) {
      ++analysed_frames;
      last_count = dark_pixels;
      last_pulse = pulse;
    }
  }
  int handled = 0;
  int analysed_frames = 0;
  int last_count = -1;
  analysis::Pulse last_pulse = analysis::Pulse::None;
};

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(line_.Path().empty());
    TComThread::SetDeviceOverride(line_.Path());
    AutoMode = false;
    PrevX = 40;
    PrevY = 400;
    TraceX = 40;
    TraceY = 0;
    PulsePauseMs = 1;
    FrameReporter = &counter_;
  }

  void TearDown() override {
    CloseForm();
    FrameReporter = nullptr;
  }

  // A 320 x 240 picture of `bright` pixels with `dark` black pixels.
  std::string WriteImage(int dark, QRgb bright = qRgb(200, 120, 40)) {
    QImage image(320, 240, QImage::Format_RGB888);
    image.fill(bright);
    // Dark pixels fill an inner region row by row, clear of the edges that the station's framing
    // shifts; a whole dark picture stays whole.
    if (dark >= 320 * 240) image.fill(qRgb(0, 0, 0));
    for (int i = 0; dark < 320 * 240 && i < dark; ++i)
      image.setPixel(20 + i % 280, 20 + i / 280, qRgb(0, 0, 0));
    // Tests of this program run side by side in separate processes: each writes its own files.
    const std::string path = ::testing::TempDir() + "station_" + std::to_string(getpid()) + "_" +
                             std::to_string(dark) + ".png";
    EXPECT_TRUE(image.save(QString::fromStdString(path)));
    return path;
  }

  void OpenForm(const std::string& source) {
    ASSERT_EQ(kxConfigureSource(source.c_str()), 0) << kxLastError();
    kxConfigureUnpaced(1);
    Application->CreateForm(Form1);
  }

  void CloseForm() {
    if (!Form1) return;
    FreeObject(Form1);
    Form1 = nullptr;
    TThread::CheckSynchronize(0);
  }

  // Serves the event loop until the condition holds; false after a generous hang guard.
  static bool ServeUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Application->ProcessMessages();
      TThread::CheckSynchronize(5);
    }
    return true;
  }

  static void Click(TButton* button) { static_cast<QPushButton*>(button->Widget())->click(); }

  LensLine line_;
  FrameCounter counter_;
};
