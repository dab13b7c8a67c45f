// The error display on a real X server: a box that is open must not hold up the threads'
// hand-overs (the frames), and repeated messages must not pile boxes up. Its own main starts a
// private Xvfb before the application object exists; without Xvfb every case is skipped.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/exception.h"
#include "platform/thread.h"
#include "support/lambda_thread.h"
#include "support/serve_until.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

std::string no_display_reason;  // set by main when there is no X server

std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
      boxes.push_back(box);
  return boxes;
}

QMessageBox* OpenBox(const std::string& text) {
  for (QMessageBox* box : OpenBoxes())
    if (box->text().toStdString() == text) return box;
  return nullptr;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_display_reason.empty()) GTEST_SKIP() << no_display_reason;
    ASSERT_FALSE(Application->Headless());
  }
  void TearDown() override {
    for (QMessageBox* box : OpenBoxes()) box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Runs `body` where the program's handlers run: inside the message loop. A guard closes any
  // box still open after the hang guard, so a display that blocks fails instead of hanging.
  void InMessageLoop(const std::function<void()>& body) {
    QEventLoop loop;
    bool guard_fired = false;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guard_fired = true;
      for (QMessageBox* box : OpenBoxes()) box->close();
      guard.setInterval(100ms);  // and every box that blocks after it
    });
    guard.start(20s);
    QTimer::singleShot(0, &loop, [&] {
      body();
      loop.quit();
    });
    loop.exec();
    EXPECT_FALSE(guard_fired) << "the display held the main thread until its box was closed";
  }
};

// Turns handed over one after another, as the capture pump hands over frames.
class Pump {
 public:
  explicit Pump(std::function<void(int turn)> turn)
      : thread_([this, turn = std::move(turn)](LambdaThread& self) {
          while (!self.Terminated()) {
            self.Synchronize([&] { turn(turns_.load()); });
            ++turns_;
          }
        }) {
    thread_.Resume();
  }
  ~Pump() {
    thread_.ReleaseSynchronize();
    thread_.Terminate();
    thread_.WaitFor();  // before the body, which the thread object owns, goes
  }
  int Turns() const { return turns_.load(); }

 private:
  std::atomic<int> turns_{0};
  LambdaThread thread_;
};

TEST_F(MessageBoxTest, AnOpenBoxLeavesTheHandOversRunning) {
  struct Case {
    const char* name;
    const char* shown;
    bool from_the_pumps_turn;  // else a thread of its own ends with the exception
  };
  const Case cases[] = {
      {"a turn of the pump fails and shows it", "Send Error: 5.", true},
      {"another thread's Execute fails (the line's reader)", "Read Error: 5.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string(c.shown).substr(0, std::string(c.shown).size() - 1);
    InMessageLoop([&] {
      Pump pump([&](int turn) {
        if (c.from_the_pumps_turn && turn == 3)
          GuardedCall(nullptr, [&] { throw Exception(message); });
      });
      std::unique_ptr<LambdaThread> failing;
      if (!c.from_the_pumps_turn) {
        ASSERT_TRUE(ServeEventsUntil([&] { return pump.Turns() >= 3; }));
        failing = std::make_unique<LambdaThread>([&](LambdaThread&) { throw Exception(message); });
        failing->Resume();
      }
      int turns_at_box = -1;
      // The box is seen open, and then the pump gets through many more turns with it open.
      const bool served = ServeEventsUntil([&] {
        if (!OpenBox(c.shown)) return false;
        if (turns_at_box < 0) turns_at_box = pump.Turns();
        return pump.Turns() >= turns_at_box + 30;
      });
      EXPECT_TRUE(served) << "box open: " << (OpenBox(c.shown) != nullptr) << ", turns "
                          << pump.Turns() << " (" << turns_at_box << " when it opened)";
      EXPECT_NE(OpenBox(c.shown), nullptr) << "the box did not stay open";
      if (failing) failing->WaitFor();
    });
    TearDown();
  }
}

TEST_F(MessageBoxTest, ARepeatedMessageKeepsOneBoxPerText) {
  InMessageLoop([&] {
    const int shown_before = Application->ShownMessageCount();
    testing::internal::CaptureStderr();
    for (const char* message : {"Send Error: 5", "Send Error: 5", "Send Timeout", "Send Error: 5"})
      Application->ShowException(Exception(message));
    const std::string err = testing::internal::GetCapturedStderr();
    // Every message still has its line; the boxes do not pile up.
    EXPECT_EQ(err, "Send Error: 5.\nSend Error: 5.\nSend Timeout.\nSend Error: 5.\n");
    EXPECT_EQ(Application->ShownMessageCount(), shown_before + 4);
    ASSERT_EQ(OpenBoxes().size(), 2u);
    QMessageBox* box = OpenBox("Send Error: 5.");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), Application->Title());
    EXPECT_NE(OpenBox("Send Timeout."), nullptr);

    // Once its box is closed, the same message opens a box again.
    box->close();
    Application->ShowException(Exception("Send Error: 5"));
    EXPECT_EQ(OpenBoxes().size(), 2u);
    EXPECT_NE(OpenBox("Send Error: 5."), nullptr);
  });
}

TEST_F(MessageBoxTest, BeforeTheMessageLoopRunsTheBoxWaitsForOk) {
  // A start-up failure ends the program right after its message: the box must be seen first.
  bool seen_open = false;
  QTimer::singleShot(0, [&] {
    QMessageBox* box = OpenBox("Fail to initialize Kavex..");
    seen_open = box != nullptr;
    if (box) box->button(QMessageBox::Ok)->click();
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    for (QMessageBox* box : OpenBoxes()) box->close();
  });
  guard.start(20s);
  Application->ShowException(Exception("Fail to initialize Kavex."));
  EXPECT_TRUE(seen_open) << "the display returned before its box was shown";
  EXPECT_TRUE(guard.isActive()) << "OK did not close the box";
  EXPECT_TRUE(OpenBoxes().empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  XvfbServer server;
  if (server.Display().empty()) {
    no_display_reason = server.Why();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else {
    setenv("DISPLAY", server.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  int result;
  {
    TApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
