// The metrics server in the process: what a scrape reads after the station's calls, that it
// answers nothing but GET /metrics, and that a taken port is refused with the system's reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "app/metrics.h"
#include "app/options.h"
#include "frames.h"
#include "support/http_get.h"

namespace {

using namespace frames;

// Sample name with its labels -> value, from the text format; TYPE lines as "TYPE name" -> kind.
std::map<std::string, std::string> Parse(const std::string& text) {
  // Lines that are neither a TYPE line nor a sample, such as HELP lines and blank ones, are
  // dropped. Values stay text, so the tests compare the digits as the server prints them, not a
  // parsed number.
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; substr(7) below then skips the seven characters of the prefix.
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, kind;
      words >> name >> kind;
      samples["TYPE " + name] = kind;
    } else if (!line.empty() && line[0] != '#') {
      // The last space divides name from value, because a quoted label value may hold spaces of
      // its own. A line ending in direction="tele"} 1 gives a key up to the closing brace and the
      // value 1. The text format also allows a timestamp after the value, which this split would
      // take for the value.
      const auto space = line.rfind(' ');
      samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return samples;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = http_test::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    std::string error;
    metrics_ = StationMetrics::Start("127.0.0.1:" + std::to_string(port_), "9.8.7", error);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use metrics_
    // without checking it for null.
    ASSERT_TRUE(metrics_) << error;
    ASSERT_EQ(metrics_->Port(), port_);
  }
  // Each call makes a new request and returns a snapshot, so a test has to scrape again to see
  // later changes. A bad status is recorded without stopping the test; the body is parsed all the
  // same.
  std::map<std::string, std::string> Scrape() {
    const http_test::Reply reply = http_test::Get(port_, "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.error;
    return Parse(reply.body);
  }

  int port_ = 0;
  std::unique_ptr<StationMetrics> metrics_;
};

TEST_F(Metrics, ScrapeReadsWhatTheStationSaid) {
  using std::chrono::microseconds;
  // Seven frames are handed over in this test before the first scrape, and this is the one without
  // a count: hence 7 handled and 6 analysed below.
  metrics_->FrameHandled(NotAnalysed());  // automatic mode off: handled, not analysed
  FrameOutcome tele = Counted(5000, Pulse::Tele);
  // The histogram is in seconds, so 3000 microseconds must read as 0.003. Its buckets are
  // cumulative: the later wide pulse, with no overrun set, falls in le="0.0001", and this one
  // joins it from le="0.005" on, giving 1, 1, 2 and 2.
  tele.pulse_overrun = microseconds(3000);
  metrics_->FrameHandled(tele);
  metrics_->FrameHandled(Counted(12000));
  // Only pulses written whole have a length to tell.
  FrameOutcome failed = Counted(20000, Pulse::Wide, PulseSent::Failed);
  // An overrun that must not be observed: if it were, the histogram's count would be 3 and its sum
  // 0.01.
  failed.pulse_overrun = microseconds(7000);
  metrics_->FrameHandled(failed);
  // Skipped while stopping: neither sent nor failed.
  metrics_->FrameHandled(Counted(20000, Pulse::Wide, PulseSent::Skipped));
  // Held while the lens line is down: counted apart, neither sent nor failed.
  metrics_->FrameHandled(Counted(20000, Pulse::Wide, PulseSent::LineDown));
  // The last frame before the scrape, so its 30000 is what the dark-pixel gauge must show. It is
  // also the one wide pulse written whole, out of four frames that asked for wide.
  metrics_->FrameHandled(Counted(30000, Pulse::Wide));
  metrics_->SetBand(9000, 15000);
  metrics_->SetThreshold(80);
  metrics_->SetAutoMode(true);
  metrics_->SetLensLineConnected(true);
  metrics_->SetFramesArriving(true);
  metrics_->SetLensReconnects(2);
  metrics_->SetLensReconnects(2);  // a running total, not an increment
  metrics_->SetSourceRecoveries(1);
  metrics_->SetReversals(3);

  auto s = Scrape();
  const std::map<std::string, std::string> expected = {
      {"autozoom_frames_handled_total", "7"},
      {"autozoom_frames_analysed_total", "6"},
      {"autozoom_dark_pixels", "30000"},
      {"autozoom_dark_pixels_in_band", "0"},
      {"autozoom_band_lower_dark_pixels", "9000"},
      {"autozoom_band_upper_dark_pixels", "15000"},
      {"autozoom_threshold_red", "80"},
      {"autozoom_pulses_total{direction=\"tele\"}", "1"},
      {"autozoom_pulses_total{direction=\"wide\"}", "1"},
      {"autozoom_pulses_failed_total", "1"},
      {"autozoom_pulses_held_total", "1"},
      {"autozoom_reversals_total", "3"},
      {"autozoom_pulse_overrun_seconds_count", "2"},
      {"autozoom_pulse_overrun_seconds_sum", "0.003"},
      {"autozoom_pulse_overrun_seconds_bucket{le=\"0.0001\"}", "1"},
      {"autozoom_pulse_overrun_seconds_bucket{le=\"0.002\"}", "1"},
      {"autozoom_pulse_overrun_seconds_bucket{le=\"0.005\"}", "2"},
      {"autozoom_pulse_overrun_seconds_bucket{le=\"+Inf\"}", "2"},
      {"TYPE autozoom_pulse_overrun_seconds", "histogram"},
      {"autozoom_lens_line_connected", "1"},
      {"autozoom_lens_line_reconnects_total", "2"},
      {"autozoom_frames_arriving", "1"},
      {"autozoom_source_recoveries_total", "1"},
      {"autozoom_auto_mode", "1"},
      {"autozoom_build_info{version=\"9.8.7\"}", "1"},
      {"TYPE autozoom_frames_handled_total", "counter"},
      {"TYPE autozoom_pulses_total", "counter"},
      {"TYPE autozoom_lens_line_reconnects_total", "counter"},
      {"TYPE autozoom_dark_pixels", "gauge"},
      {"TYPE autozoom_last_frame_age_seconds", "gauge"},
  };
  // operator[] inserts an empty string for a sample that is absent, so a missing name fails the
  // comparison under its own name and the loop goes on.
  for (const auto& [name, value] : expected) EXPECT_EQ(s[name], value) << name;

  metrics_->FrameHandled(Counted(12000));
  metrics_->SetLensLineConnected(false);
  s = Scrape();
  EXPECT_EQ(s["autozoom_dark_pixels_in_band"], "1");
  EXPECT_EQ(s["autozoom_lens_line_connected"], "0");
  EXPECT_EQ(s["autozoom_pulses_total{direction=\"wide\"}"], "1");  // counted once, not again

  // In band is the station's word from the count, whatever the frame's pulse: a frame that
  // settles starts none and may still be out of the band.
  FrameOutcome settling = Counted(76800);
  // Makes sure the frame really is out of the band. The scrape before it read 1, so the 0 below
  // shows that this frame changed the gauge.
  ASSERT_FALSE(settling.in_band);
  metrics_->FrameHandled(settling);
  EXPECT_EQ(Scrape()["autozoom_dark_pixels_in_band"], "0");
}

// The record's gauge shows only once a record is opened: without --record, nothing to alert on.
TEST_F(Metrics, RecordGaugeShowsOnlyWithARecord) {
  auto s = Scrape();
  // count has to be asked here, since operator[] would add the missing key. The error counter,
  // unlike the gauge, is there from the start and reads 0.
  EXPECT_EQ(s.count("autozoom_record_writing"), 0u);
  EXPECT_EQ(s["autozoom_record_write_errors_total"], "0");
  metrics_->SetRecordWriting(true);
  EXPECT_EQ(Scrape()["autozoom_record_writing"], "1");
  metrics_->RecordWriteFailed();
  metrics_->RecordWriteFailed();
  // Once shown, the gauge drops to 0 instead of disappearing, and the error total keeps its 2.
  metrics_->SetRecordWriting(false);
  s = Scrape();
  EXPECT_EQ(s["autozoom_record_writing"], "0");
  EXPECT_EQ(s["autozoom_record_write_errors_total"], "2");
  EXPECT_EQ(s["TYPE autozoom_record_write_errors_total"], "counter");
}

TEST_F(Metrics, FrameAgeIsTakenAtScrapeTime) {
  metrics_->FrameHandled(NotAnalysed());
  // stod throws on an empty string, so a missing age sample also fails the test.
  const double first = std::stod(Scrape()["autozoom_last_frame_age_seconds"]);
  const double second = std::stod(Scrape()["autozoom_last_frame_age_seconds"]);
  EXPECT_GE(first, 0.0);
  // No frame arrives between the scrapes, so an age stored when the frame was handled would read
  // the same twice. The strict comparison also needs the age printed finely enough to tell two
  // back-to-back scrapes apart.
  EXPECT_GT(second, first) << "the age of a frame that came before both scrapes must grow";
}

// Other methods on /metrics are told which it takes; HEAD is GET without the body.
TEST_F(Metrics, AnswersOnlyGetAndHeadMetrics) {
  // The path must match exactly, apart from a query string: a trailing slash, a longer name or a
  // subpath gets 404. A wrong method on the right path gets 405.
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200},    {"GET", "/metrics?x=1", 200},
      {"GET", "/metrics/", 404},   {"GET", "/metrics/x", 404},
      {"GET", "/", 404},           {"GET", "/metricsx", 404},
      {"GET", "/index.html", 404}, {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},    {"DELETE", "/metrics", 405},
      {"HEAD", "/metrics", 200},   {"OPTIONS", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const http_test::Reply reply = http_test::Request(port_, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    // Refusals must not leak samples into their body, and HEAD must send none although its status
    // is 200.
    if (c.status != 200 || std::string(c.method) == "HEAD") {
      EXPECT_EQ(reply.body.find("autozoom_"), std::string::npos);
    }
  }
}

TEST(MetricsStart, TakenPortIsRefusedWithTheReason) {
  // The address leaves sin_port at 0, so the kernel picks a free port for this socket and
  // getsockname then tells which. The socket must also listen: on Linux, SO_REUSEADDR can let a
  // second bind succeed while nobody is listening on the port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &len), 0);
  std::string error;
  const auto metrics =
      StationMetrics::Start("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "1", error);
  // The holder may be closed only after Start has returned; closed earlier, the port would be free
  // and Start could succeed.
  close(holder);
  EXPECT_FALSE(metrics);
  EXPECT_EQ(error, "Address already in use");
}

TEST(MetricsOption, AddressAndPort) {
  const struct {
    const char* text;
    const char* listen;  // empty: a usage error
  } cases[] = {
      {"9100", "127.0.0.1:9100"},
      {"1", "127.0.0.1:1"},
      {"65535", "127.0.0.1:65535"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"192.168.1.20:9100", "192.168.1.20:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {"0", ""},
      {"65536", ""},
      {"-1", ""},
      {"91x", ""},
      {"localhost:9100", ""},
      {"1.2.3:9100", ""},
      {":9100", ""},
      {"9100:", ""},
      {"::1:9100", ""},
      {"[::1]", ""},
      {"[]:9100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = ParseOptions({"--metrics", c.text});
    EXPECT_EQ(r.options.metrics, c.listen);
    // Both sides are booleans: the error must be empty exactly when the case expects an address.
    EXPECT_EQ(r.error.empty(), *c.listen != '\0') << r.error;
  }
  EXPECT_EQ(ParseOptions({}).options.metrics, "") << "off unless asked for";
  // The option as the last argument, with no value after it, is an error too.
  EXPECT_FALSE(ParseOptions({"--metrics"}).error.empty());
}

}  // namespace
