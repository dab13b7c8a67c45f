// The program on a real X server with a message box open: the frames must go on. A private Xvfb
// per test; the box comes from a button whose command cannot go out (the line is stalled), and
// the test reads and clicks the program's windows through the X protocol.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/xvfb.h"

#ifdef AUTOZOOM_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#endif

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef AUTOZOOM_HAVE_XCB

// A client of the test's X server that finds a process's windows and clicks in them.
class XClient {
 public:
  explicit XClient(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (Ok()) {
      root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
      pid_atom_ = Atom("_NET_WM_PID");
    }
  }
  ~XClient() { xcb_disconnect(connection_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool Ok() const { return xcb_connection_has_error(connection_) == 0; }

  // The top-level windows of process `pid` that are on the screen now.
  std::vector<xcb_window_t> ShownWindowsOf(pid_t pid) {
    std::vector<xcb_window_t> shown;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return shown;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
          connection_,
          xcb_get_property(connection_, 0, children[i], pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
          nullptr));
      if (owner && xcb_get_property_value_length(owner.get()) == 4 &&
          *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) ==
              static_cast<std::uint32_t>(pid))
        shown.push_back(children[i]);
    }
    return shown;
  }

  // A fingerprint of what the window shows in a rectangle; 0 when it cannot be read.
  std::size_t Picture(xcb_window_t window, int x, int y, int width, int height) {
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr));
    if (!image) return 0;
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                         static_cast<std::size_t>(xcb_get_image_data_length(image.get()))));
  }

  // A left click at (x, y) of the window, sent to the client that made it.
  void Click(xcb_window_t window, int x, int y) {
    for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
      xcb_button_press_event_t event{};
      event.response_type = type;
      event.detail = 1;
      event.time = XCB_CURRENT_TIME;
      event.root = root_;
      event.event = window;
      event.child = XCB_NONE;
      event.event_x = static_cast<std::int16_t>(x);
      event.event_y = static_cast<std::int16_t>(y);
      event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
      event.same_screen = 1;
      xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection_);
  }

 private:
  struct Free {
    void operator()(void* reply) const { std::free(reply); }
  };
  template <class T>
  using Reply = std::unique_ptr<T, Free>;

  xcb_atom_t Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

#endif  // AUTOZOOM_HAVE_XCB

// Longest wait allowed between frames while a box is open. A box that holds the frames up stops
// them for the whole 3 s; a machine busy with other tests (or a sanitized build) may pause a
// healthy run for a few hundred milliseconds, so the bound sits well between the two.
constexpr double kLongestGap = 1.0;
// How long the box is left open.
constexpr auto kBoxOpen = 3s;

// The station's window on the screen, the paint box where it draws the frames.
constexpr int kPictureLeft = 32, kPictureTop = 24, kPictureWidth = 320, kPictureHeight = 240;
// The TELE button.
constexpr int kTeleX = 104 + 37, kTeleY = 280 + 10;

// The longest time between consecutive moments, those from `from` on (with the one before).
struct Gap {
  double length = 0, after = 0;
};
Gap LongestGap(const std::vector<double>& moments, double from) {
  Gap worst;
  for (std::size_t i = 1; i < moments.size(); ++i)
    if (moments[i] >= from && moments[i] - moments[i - 1] > worst.length)
      worst = {moments[i] - moments[i - 1], moments[i - 1]};
  return worst;
}

// The program with its window on a private X server, watched from the test.
class OnScreen {
 public:
  explicit OnScreen(const XvfbServer& server) : server_(server) {}

  ProgramRun Run(const std::vector<std::string>& args, const std::function<void(pid_t)>& during) {
    std::vector<std::string> command = {"-u", "QT_QPA_PLATFORM", "DISPLAY=" + server_.Display(),
                                        kProgram};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/env", command, 120, [&](pid_t pid) {
      started_ = Clock::now();
      // Whatever happens in `during`, the program is ended.
      const std::shared_ptr<void> end(nullptr, [pid](void*) { kill(pid, SIGTERM); });
      during(pid);
    });
  }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  // Waits until `count` windows of the program are shown; what is shown at the end.
  static std::vector<xcb_window_t> WaitForWindows(XClient& x, pid_t pid, std::size_t count) {
    const auto deadline = Clock::now() + 30s;
    std::vector<xcb_window_t> shown;
    while ((shown = x.ShownWindowsOf(pid)).size() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return shown;
  }

 private:
  const XvfbServer& server_;
  Clock::time_point started_;
};

TEST(MessageBoxes, AButtonsFailureBoxLeavesTheRecordGoingOn) {
#ifndef AUTOZOOM_HAVE_XCB
  GTEST_SKIP() << "the xcb headers were not found at configure time";
#else
  XvfbServer server;
  if (server.Display().empty()) GTEST_SKIP() << server.Why();
  // In band: no pulse, so automatic mode stays on and every frame is in the record.
  const std::string image = WriteImage("box_band.png", 12000);
  const std::string record = Scratch("box_record.csv");
  LensLine line;
  OnScreen screen(server);
  double box_opened = -1;  // seconds since the program was started
  const ProgramRun run = screen.Run(
      {"--source", image, "--serial", line.Path(), "--auto", "--record", record}, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line)) << "the station did not open its line";
        // The record's clock starts before the line is opened, at most this long after the
        // program: frames after box_opened in the record's seconds came with the box open, and
        // waiting this much longer leaves kBoxOpen of them.
        const double opened = screen.Seconds();
        ASSERT_TRUE(line.FillLeavingRoom(0)) << "the line could not be stalled";
        XClient x(server.Display());
        ASSERT_TRUE(x.Ok()) << "cannot reach " << server.Display();
        const std::vector<xcb_window_t> form = OnScreen::WaitForWindows(x, pid, 1);
        ASSERT_EQ(form.size(), 1u) << "the station's window did not appear";
        x.Click(form.front(), kTeleX, kTeleY);  // its command meets the stalled line
        ASSERT_EQ(OnScreen::WaitForWindows(x, pid, 2).size(), 2u)
            << "no box opened after TELE on a stalled line";
        box_opened = screen.Seconds();
        std::this_thread::sleep_for(kBoxOpen + std::chrono::duration<double>(opened));
        EXPECT_EQ(x.ShownWindowsOf(pid).size(), 2u) << "the box did not stay open";
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "Send Timeout."), 1) << run.err;
  ASSERT_GE(box_opened, 0.0) << run.err;

  std::vector<double> seconds;
  const std::vector<std::string> lines = Lines(record);
  for (std::size_t i = 1; i < lines.size(); ++i)
    seconds.push_back(std::stod(lines[i].substr(lines[i].find(',') + 1)));
  ASSERT_FALSE(seconds.empty()) << run.err;
  const double box_closed = box_opened + std::chrono::duration<double>(kBoxOpen).count();
  EXPECT_GE(seconds.back(), box_closed - kLongestGap)
      << "the record stops at " << seconds.back() << " s; the box opened at " << box_opened << " s";
  const Gap gap = LongestGap(seconds, box_opened);
  EXPECT_LE(gap.length, kLongestGap)
      << "no frame recorded between " << gap.after << " s and " << gap.after + gap.length
      << " s (the box opened at " << box_opened << " s)";
#endif
}

TEST(MessageBoxes, TheLinesReadErrorBoxLeavesTheFramesDrawn) {
#ifndef AUTOZOOM_HAVE_XCB
  GTEST_SKIP() << "the xcb headers were not found at configure time";
#else
  XvfbServer server;
  if (server.Display().empty()) GTEST_SKIP() << server.Why();
  // The error comes from the reader thread's hand-over. Snow changes everywhere on every frame,
  // so what the box leaves uncovered of the picture shows each frame drawn, whatever automatic
  // mode does after the line is lost.
  LensLine line;
  OnScreen screen(server);
  std::vector<double> changes;  // when the picture changed, in seconds since the box opened
  bool box_stayed = false;
  const ProgramRun run =
      screen.Run({"--source", "test:snow", "--serial", line.Path()}, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line)) << "the station did not open its line";
        XClient x(server.Display());
        ASSERT_TRUE(x.Ok()) << "cannot reach " << server.Display();
        const std::vector<xcb_window_t> form = OnScreen::WaitForWindows(x, pid, 1);
        ASSERT_EQ(form.size(), 1u) << "the station's window did not appear";
        line.CloseMaster();
        ASSERT_EQ(OnScreen::WaitForWindows(x, pid, 2).size(), 2u)
            << "no box opened after the line went away";
        const auto opened = Clock::now();
        std::size_t last = 0;
        for (auto now = opened; now - opened < kBoxOpen; now = Clock::now()) {
          const std::size_t picture =
              x.Picture(form.front(), kPictureLeft, kPictureTop, kPictureWidth, kPictureHeight);
          if (picture != last)
            changes.push_back(std::chrono::duration<double>(now - opened).count());
          last = picture;
          std::this_thread::sleep_for(5ms);
        }
        changes.push_back(std::chrono::duration<double>(Clock::now() - opened).count());
        box_stayed = x.ShownWindowsOf(pid).size() == 2;
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "Read Error: 5."), 1) << run.err;
  EXPECT_TRUE(box_stayed) << "the box did not stay open";
  // The last moment is the end of the watch: a picture that stopped shows as a gap up to it.
  const Gap gap = LongestGap(changes, 0);
  EXPECT_LE(gap.length, kLongestGap)
      << "the picture stood still from " << gap.after << " s to " << gap.after + gap.length
      << " s after the box opened (" << changes.size() - 1 << " changes)";
#endif
}

}  // namespace
