// The station's status made once per tick and what reads it, against a stand-in for the station:
// the status the web view publishes for each state of the station, the page's commands carried
// out in order through the station's buttons (and refused as the window refuses them), and the
// pictures taken only when a client wants them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <functional>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "app/source_watch.h"
#include "app/station_status.h"
#include "app/station_watch.h"
#include "app/summary_every.h"
#include "app/web_watch.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "station/station_control.h"
#include "support/serve_until.h"

namespace {

using namespace std::chrono_literals;
using analysis::Pulse;

// The station as the program sees it, with its state set by the test; the buttons are noted in
// the order they were pressed, and one may be made to fail as a held line fails it.
class FakeStation : public StationControl {
 public:
  // AutoMode and AutoModeWanted answer from separate flags, so a test can set a station that wants
  // automatic mode but is not in it, as while frames are stopped.
  bool auto_mode = false, auto_wanted = false, line_up = true;
  std::string line_reason;
  long long reconnects = 0;
  // The band's limits are written again as plain numbers in Counted below; change both together,
  // or a frame's in_band will disagree with the band the status reports.
  analysis::Tuning tuning{.threshold = 70, .band = {.lower = 9000, .upper = 15000}};
  std::chrono::milliseconds pulse_length{25};
  std::string failing;  // the button that throws, as a send the line does not take
  std::vector<std::string> pressed;
  // Counts both kinds of picture, so one published pair adds two.
  int pictures_taken = 0;

  bool AutoMode() const override { return auto_mode; }
  bool AutoModeWanted() const override { return auto_wanted; }
  bool LensLineUp() const override { return line_up; }
  // While line_up is true the text in line_reason is not given out, so a test that wants its
  // reason seen must also set line_up to false.
  const std::string& LensLineReason() const override { return line_up ? kUp : line_reason; }
  long long LensReconnects() const override { return reconnects; }
  const analysis::Tuning& Tuning() const override { return tuning; }
  std::chrono::milliseconds PulseLength() const override { return pulse_length; }
  void ZoomTele() override { Press("TELE"); }
  void ZoomWide() override { Press("WIDE"); }
  void ZoomStop() override { Press("ZOOM STOP"); }
  // The press comes first: if STOP or AUTO ZOOM is the failing button, Press throws and both flags
  // keep their old values.
  void SwitchAutoMode(bool on) override {
    Press(on ? "AUTO ZOOM" : "STOP");
    auto_wanted = on;
    auto_mode = on;  // frames arrive, and automatic mode counts them whatever the line
  }
  std::string ScreenshotPng() override { return {}; }
  bool SaveScreenshot(const std::string&) override { return false; }
  // Two pixels by one with six distinct bytes, three to a pixel; the counted picture is one by
  // one, so a test can tell the two apart by width if they change places.
  StationPicture ColourPicture() override {
    ++pictures_taken;
    return {2, 1, {1, 2, 3, 4, 5, 6}};
  }
  StationPicture CountedPicture() override {
    ++pictures_taken;
    return {1, 1, {0, 0, 0}};
  }
  // The report is dropped, so nothing passes from this station to a watch by itself; a test that
  // needs counts calls FrameHandled directly.
  void SetFrameReport(FrameReport*) override {}
  void FramesStopped(const std::string&) override {}
  void FramesBack() override {}

 private:
  // One string shared by the whole class, because LensLineReason returns a reference and must not
  // hand out a temporary.
  inline static const std::string kUp;
  // The button is noted before the throw, so a press that fails still shows in pressed, at its
  // place in the order.
  void Press(const std::string& button) {
    pressed.push_back(button);
    if (button == failing) throw Exception("cannot write to the serial port");
  }
};

// The web view's main-thread side, as the watch meets it.
class FakeFront : public WebFront {
 public:
  bool control = true;
  // Filled by the test with what the page asked for, and emptied by the first TakeCommands.
  std::vector<WebCommand> waiting;
  std::string json;
  bool wanted = false;
  std::vector<std::pair<WebPicture, WebPicture>> pictures;
  int published = 0;

  bool Controllable() const override { return control; }
  // The exchange hands over the whole list and leaves an empty one, so a later tick cannot carry
  // out the same command twice.
  std::vector<WebCommand> TakeCommands() override { return std::exchange(waiting, {}); }
  void PublishStatus(std::string text) override { json = std::move(text); }
  bool PicturesWanted() const override { return wanted; }
  // Clearing wanted makes one request good for one pair: the next tick finds PicturesWanted false
  // until the test sets it again.
  void PublishPictures(WebPicture colour, WebPicture counted) override {
    wanted = false;
    pictures.emplace_back(std::move(colour), std::move(counted));
  }
  void Published() override { ++published; }

  // Parses the last status published. Text that does not parse is reported with the text itself,
  // and the test goes on with whatever object the document gives.
  QJsonObject Json() const {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
  }
};

// The outcome of a frame that was analysed, as against a default FrameOutcome, which the tests use
// for a frame not counted. Both limits are exclusive here: 12000 is in the band, while 5000, 16000
// and exactly 9000 are not.
FrameOutcome Counted(int dark, Pulse pulse = Pulse::None, PulseSent sent = PulseSent::None) {
  return {.analysed = true,
          .dark_pixels = dark,
          .in_band = dark > 9000 && dark < 15000,
          .pulse = pulse,
          .sent = sent};
}

// QJsonValue::toString gives an empty string for a value that is missing or not a string, so such
// a value compares like an empty text and does not stop the test.
std::string Text(const QJsonValue& value) {
  return value.toString().toStdString();
}

// Each state of the station, as the page (and a script reading /status.json) is told it.
TEST(WebWatch, PublishesTheStatusOfEachStationState) {
  // One state of the station: make brings fresh objects into it, and check reads only what is
  // special to it. What holds in every state is checked once, in the loop after the table.
  struct Case {
    const char* name;
    std::function<void(FakeStation&, RunRecord&, SourceState&)> make;
    std::function<void(const QJsonObject&)> check;
  };
  const Case cases[] = {
      {"counting in automatic mode",
       [](FakeStation& station, RunRecord& record, SourceState&) {
         station.auto_mode = station.auto_wanted = true;
         // This frame is not analysed but still takes a number, so the counted frame after it is
         // frame 2 both in frames_handled and in last_count.
         record.FrameHandled({});
         record.FrameHandled(Counted(12000));
       },
       [](const QJsonObject& j) {
         EXPECT_TRUE(j["auto_mode"].toBool());
         EXPECT_TRUE(j["auto_wanted"].toBool());
         EXPECT_EQ(j["frames_handled"].toInt(), 2);
         EXPECT_EQ(j["last_count"]["frame"].toInt(), 2);
         EXPECT_EQ(j["last_count"]["dark_pixels"].toInt(), 12000);
         EXPECT_TRUE(j["last_count"]["in_band"].toBool());
         EXPECT_TRUE(j["last_pulse"].isNull());
         EXPECT_TRUE(j["lens_line"]["up"].toBool());
         EXPECT_EQ(Text(j["lens_line"]["reason"]), "");
         EXPECT_TRUE(j["frames_arriving"].toBool());
         EXPECT_TRUE(j["record"].isNull()) << "no record was asked for";
       }},
      {"automatic mode off",
       [](FakeStation&, RunRecord& record, SourceState&) { record.FrameHandled({}); },
       [](const QJsonObject& j) {
         EXPECT_FALSE(j["auto_mode"].toBool());
         EXPECT_FALSE(j["auto_wanted"].toBool());
         // The one frame handled was not analysed, so there is no count to show, and the page gets
         // null, not a zero.
         EXPECT_TRUE(j["last_count"].isNull());
       }},
      {"the lens line down, with its reason; a pulse held meanwhile",
       [](FakeStation& station, RunRecord& record, SourceState&) {
         station.line_up = false;
         station.line_reason = "serial port /dev/ttyUSB0: Read Error: 5";
         station.auto_mode = station.auto_wanted = true;
         station.reconnects = 2;
         // A count of 5000 lies below the band and calls for a tele pulse; the line is down, so
         // the pulse keeps its direction and gets the fate line-down.
         record.FrameHandled(Counted(5000, Pulse::Tele, PulseSent::LineDown));
       },
       [](const QJsonObject& j) {
         EXPECT_FALSE(j["lens_line"]["up"].toBool());
         EXPECT_EQ(Text(j["lens_line"]["reason"]), "serial port /dev/ttyUSB0: Read Error: 5");
         EXPECT_TRUE(j["auto_mode"].toBool());
         EXPECT_EQ(j["lens_reconnects"].toInt(), 2);
         EXPECT_EQ(Text(j["last_pulse"]["direction"]), "tele");
         EXPECT_EQ(Text(j["last_pulse"]["fate"]), "line-down");
       }},
      {"frames stopped; automatic mode waits for them",
       [](FakeStation& station, RunRecord&, SourceState& source) {
         station.auto_wanted = true;
         source.stalled = true;
         source.recoveries = 3;
       },
       [](const QJsonObject& j) {
         EXPECT_FALSE(j["frames_arriving"].toBool());
         EXPECT_FALSE(j["auto_mode"].toBool());
         EXPECT_TRUE(j["auto_wanted"].toBool());
         EXPECT_EQ(j["source_recoveries"].toInt(), 3);
       }},
      {"the source ended",
       [](FakeStation&, RunRecord&, SourceState& source) { source.ended = true; },
       [](const QJsonObject& j) { EXPECT_FALSE(j["frames_arriving"].toBool()); }},
      {"a pulse failed after one went out whole",
       [](FakeStation& station, RunRecord& record, SourceState&) {
         // Three frames: a tele pulse sent whole, a count in the band with no pulse, then a wide
         // pulse that fails. The last pulse is therefore the failed one, on frame 3.
         station.auto_mode = true;
         record.FrameHandled(Counted(5000, Pulse::Tele, PulseSent::Whole));
         record.FrameHandled(Counted(12000));
         record.FrameHandled(Counted(16000, Pulse::Wide, PulseSent::Failed));
       },
       [](const QJsonObject& j) {
         EXPECT_EQ(j["last_pulse"]["frame"].toInt(), 3);
         EXPECT_EQ(Text(j["last_pulse"]["direction"]), "wide");
         EXPECT_EQ(Text(j["last_pulse"]["fate"]), "failed");
         EXPECT_EQ(j["last_count"]["dark_pixels"].toInt(), 16000);
         // A failed pulse is counted only as failed: the wide figure stays 0 although a wide pulse
         // was tried.
         EXPECT_NE(Text(j["summary"]).find("tele pulses 1, wide pulses 0, failed pulses 1"),
                   std::string::npos)
             << Text(j["summary"]);
       }},
      {"the record failing",
       [](FakeStation&, RunRecord& record, SourceState&) {
         // On Linux /dev/full opens like a file, but each write to it fails as on a full disk. So
         // the record opens, and then both frames' rows are lost.
         ASSERT_TRUE(record.OpenRecord("/dev/full"));
         record.FrameHandled(Counted(12000));
         record.FrameHandled(Counted(12000));
       },
       [](const QJsonObject& j) {
         // A failed ASSERT returns from this lambda only; the checks common to all states still
         // run after it.
         ASSERT_TRUE(j["record"].isObject()) << "a record was asked for";
         EXPECT_FALSE(j["record"]["writing"].toBool());
         EXPECT_EQ(j["record"]["rows_lost"].toInt(), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A system without a writable /dev/full skips this one case and runs the others.
    if (std::string(c.name) == "the record failing" && access("/dev/full", W_OK) != 0) continue;
    FakeStation station;
    RunRecord record(0, nullptr);
    SourceState source;
    c.make(station, record, source);
    FakeFront front;
    WebWatch watch(front, station);
    // The time is handed in, 1500 ms after the record's last frame, so the age checked below is
    // exact and needs no waiting. It holds also for the cases that handle no frame.
    watch.StatusMade(MakeStationStatus(station, record, source, record.LastFrameAt() + 1500ms));
    const QJsonObject j = front.Json();
    c.check(j);
    // What every state says alike: what is in force, the summary as the log says it.
    EXPECT_EQ(j["band"]["lower"].toInt(), 9000);
    EXPECT_EQ(j["band"]["upper"].toInt(), 15000);
    EXPECT_EQ(j["threshold"].toInt(), 70);
    EXPECT_EQ(j["pulse_ms"].toInt(), 25);
    EXPECT_EQ(j["last_frame_age_ms"].toInt(), 1500);
    EXPECT_EQ(Text(j["summary"]), record.Summary());
    EXPECT_TRUE(j["control"].toBool());
    EXPECT_EQ(front.published, 1);
  }
}

TEST(WebWatch, TheChartGetsTheLastCountsOldestFirst) {
  FakeStation station;
  FakeFront front;
  WebWatch watch(front, station);
  // Five more than the chart keeps: the counts run from 0 to kRecentCounts + 4, 0 to 4 drop out,
  // and 5 to frames - 1 remain.
  const int frames = static_cast<int>(WebWatch::kRecentCounts) + 5;
  for (int i = 0; i < frames; ++i) {
    watch.FrameHandled(Counted(i));
    watch.FrameHandled({});  // not counted: not on the chart
  }
  RunRecord record(0, nullptr);
  watch.StatusMade(MakeStationStatus(station, record, {}, StationStatus::Clock::now()));
  const QJsonArray counts = front.Json()["recent_counts"].toArray();
  // Fatal on a wrong size, because first() and last() must not be called on an empty array.
  ASSERT_EQ(counts.size(), static_cast<qsizetype>(WebWatch::kRecentCounts));
  EXPECT_EQ(counts.first().toInt(), 5);
  EXPECT_EQ(counts.last().toInt(), frames - 1);
}

// The page's requests are the window's buttons, pressed in the order the requests came; one the
// line does not take is shown as the window shows it, and the ones after it still go.
TEST(WebWatch, CarriesOutCommandsInOrderAsTheWindowsButtons) {
  FakeStation station;
  // The third of the six commands fails, so three commands after it show whether the rest are
  // still carried out.
  station.failing = "WIDE";
  FakeFront front;
  front.waiting = {{WebAction::Tele, "192.0.2.7"},    {WebAction::AutoOn, "192.0.2.7"},
                   {WebAction::Wide, "192.0.2.8"},    {WebAction::ZoomStop, "192.0.2.7"},
                   {WebAction::AutoOff, "192.0.2.7"}, {WebAction::AutoOn, "192.0.2.7"}};
  std::vector<std::string> shown;
  // The handler belongs to the global Application and holds a reference to this test's shown, so
  // it must be taken off again before the test returns.
  Application->OnShowMessage = [&](const std::string& text) { shown.push_back(text); };
  RunRecord record(0, nullptr);
  SourceWatch source(false, "test:ball", station);
  WebWatch web(front, station);
  {
    // The first tick, made as the watch starts: the commands go in before the status is made.
    StationWatch watch(station, record, source, {&web});
    // No events are served in this block, so the tick made by the constructor is the only one: all
    // six commands went out in it.
    watch.Stop();
  }
  Application->OnShowMessage = nullptr;
  EXPECT_EQ(station.pressed, (std::vector<std::string>{"TELE", "AUTO ZOOM", "WIDE", "ZOOM STOP",
                                                       "STOP", "AUTO ZOOM"}));
  // Only the failing press is shown, once, and the message ends with a full stop that the
  // exception's text does not have.
  EXPECT_EQ(shown, std::vector<std::string>{"cannot write to the serial port."});
  EXPECT_TRUE(front.waiting.empty());
  EXPECT_TRUE(front.Json()["auto_mode"].toBool()) << "the status shows the last AUTO ZOOM";
}

TEST(WebWatch, TakesPicturesOnlyWhenAClientWantsThem) {
  FakeStation station;
  FakeFront front;
  WebWatch watch(front, station);
  RunRecord record(0, nullptr);
  const auto tick = [&] {
    watch.StatusMade(MakeStationStatus(station, record, {}, StationStatus::Clock::now()));
  };
  tick();
  tick();
  EXPECT_EQ(station.pictures_taken, 0) << "nobody looks: nothing is copied";
  EXPECT_TRUE(front.pictures.empty());
  front.wanted = true;
  tick();
  // Fatal, because the first pair is read by index just below.
  ASSERT_EQ(front.pictures.size(), 1u);
  EXPECT_EQ(station.pictures_taken, 2);
  const auto& [colour, counted] = front.pictures[0];
  EXPECT_EQ(colour.width, 2);
  EXPECT_EQ(colour.rgb, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(counted.width, 1);
  EXPECT_EQ(counted.rgb.size(), 3u);
  tick();
  EXPECT_EQ(station.pictures_taken, 2) << "once published, not again until asked for";
  // Four ticks, four calls: Published follows each status, whether or not pictures went with it.
  EXPECT_EQ(front.published, 4);
}

// One rule for each thing the status says, and the figures as the record has them.
TEST(StationStatus, IsMadeFromItsOwners) {
  FakeStation station;
  RunRecord record(0, nullptr);
  // A tele pulse followed by a wide one, both sent whole, is the one reversal expected in the
  // figures below.
  record.FrameHandled(Counted(5000, Pulse::Tele, PulseSent::Whole));
  record.FrameHandled(Counted(16000, Pulse::Wide, PulseSent::Whole));
  const struct {
    // Frames count as arriving only when the source is neither stalled nor ended; the four rows
    // are all the combinations.
    bool stalled, ended, arriving;
  } sources[] = {
      {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& source : sources) {
    SCOPED_TRACE(testing::Message() << "stalled " << source.stalled << ", ended " << source.ended);
    const auto now = record.LastFrameAt() + 7s;
    const StationStatus s =
        MakeStationStatus(station, record, {source.stalled, source.ended, 4}, now);
    EXPECT_EQ(s.frames_arriving, source.arriving);
    EXPECT_EQ(s.source.stalled, source.stalled);
    EXPECT_EQ(s.source.ended, source.ended);
    EXPECT_EQ(s.source.recoveries, 4);
    EXPECT_EQ(s.taken, now);
    EXPECT_EQ(s.frame_age, 7s);
    EXPECT_EQ(s.figures.handled, 2);
    EXPECT_EQ(s.figures.reversals, 1);
    EXPECT_EQ(s.summary, record.Summary());
  }
  station.line_up = false;
  station.line_reason = "serial port /dev/ttyS0: gone";
  const StationStatus down = MakeStationStatus(station, record, {}, StationStatus::Clock::now());
  EXPECT_EQ(down.lens_line_reason, "serial port /dev/ttyS0: gone");
  EXPECT_EQ(down.pulse_length, 25ms);
}

// Every tick: the readers' commands, the source's look, one status for all of them.
TEST(StationWatch, TicksOnTheMainLoopAndEveryReaderReadsTheSameStatus) {
  // Notes each call in a log shared with the other reader, so the order between readers can be
  // checked, and keeps the time of each status it was given.
  struct Reader : StatusReader {
    std::vector<std::string>* log;
    std::string name;
    std::vector<StationStatus::Clock::time_point> seen;
    void BeforeStatus() override { log->push_back(name + " before"); }
    void StatusMade(const StationStatus& status) override {
      log->push_back(name + " made");
      seen.push_back(status.taken);
    }
  };
  std::vector<std::string> log;
  Reader first, second;
  // The log must be set before the watch is built, since its constructor already calls both
  // readers.
  first.log = second.log = &log;
  first.name = "first";
  second.name = "second";
  FakeStation station;
  RunRecord record(0, nullptr);
  SourceWatch source(false, "test:ball", station);
  std::vector<std::string> said;
  SummaryEvery summaries(250ms, [&](const std::string& line) { said.push_back(line); });
  // The null entry is passed over. Every reader's BeforeStatus comes before the first StatusMade,
  // so a command from a later reader still shows in the status an earlier one reads.
  StationWatch watch(station, record, source, {&first, nullptr, &second, &summaries});
  ASSERT_EQ(
      log, (std::vector<std::string>{"first before", "second before", "first made", "second made"}))
      << "the first status is made at once";
  // Handled after the first status but before any summary is due, so the first summary said
  // already counts this frame.
  record.FrameHandled(Counted(12000));
  ASSERT_TRUE(ServeEventsUntil([&] { return said.size() >= 2; })) << said.size();
  watch.Stop();
  // Equal times throughout mean that both readers got the same statuses, not one made for each.
  EXPECT_EQ(first.seen, second.seen);
  // The second summary is due about 500 ms after the first tick, which makes some six statuses;
  // asking for five leaves room for a late tick.
  EXPECT_GE(first.seen.size(), 5u) << "ten ticks a second, two summaries every 250 ms";
  EXPECT_NE(said[0].find("frames handled 1, "), std::string::npos) << said[0];
  const std::size_t stopped_at = first.seen.size();
  const auto until = StationStatus::Clock::now() + 300ms;
  // Events are served for about three ticks' time, so a timer still running would have added to
  // seen.
  ServeEventsUntil([&] { return StationStatus::Clock::now() > until; });
  EXPECT_EQ(first.seen.size(), stopped_at) << "a stopped watch makes no status";
}

}  // namespace
