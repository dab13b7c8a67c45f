// The main window: layout, buttons, the frame handler on real frames, and the chart.
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "station/chart_scale.h"
#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kTele = ":WFCBB99";
const std::string kWide = ":WFCBB9B";
const std::string kStop = ":WFCBBFE";

TEST_F(StationTest, WindowLayoutAndCaptions) {
  OpenForm(WriteImage(0));
  EXPECT_EQ(Form1->Left(), 0);
  EXPECT_EQ(Form1->Top(), 0);
  EXPECT_EQ(Form1->Width(), 808);
  EXPECT_EQ(Form1->Height(), 612);
  EXPECT_EQ(Form1->Color(), clWhite);
  const struct {
    TButton* button;
    const char* caption;
    int left, top, width, tab_order;
  } buttons[] = {{Form1->Button1, "TELE", 104, 280, 75, 0},
                 {Form1->Button2, "WIDE", 192, 280, 75, 1},
                 {Form1->Button3, "AUTO  ZOOM", 520, 272, 129, 2},
                 {Form1->Button4, "STOP", 520, 304, 129, 3},
                 {Form1->Button5, "ZOOM  STOP", 104, 312, 161, 4}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.caption);
    EXPECT_EQ(b.button->Caption(), b.caption);
    EXPECT_EQ(b.button->Left(), b.left);
    EXPECT_EQ(b.button->Top(), b.top);
    EXPECT_EQ(b.button->Width(), b.width);
    EXPECT_EQ(b.button->Height(), 25);
    EXPECT_EQ(b.button->TabOrder(), b.tab_order);
  }
  // Tab walks the buttons in their order.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i].button->Widget()->nextInFocusChain(), buttons[i + 1].button->Widget())
        << buttons[i].caption;
  }
  EXPECT_EQ(Form1->Kavex1->Left(), 424);
  EXPECT_EQ(Form1->PaintBox1->Left(), 32);
  EXPECT_EQ(Form1->Label1->Caption(), "Label1");
  EXPECT_TRUE(Form1->ComThread1->PortOpen()) << Form1->ComThread1->Status();
}

TEST_F(StationTest, ButtonsSendTheirCommandsAndSwitchAutomaticMode) {
  OpenForm(WriteImage(0));
  Form1->Kavex1->StopPreview();
  // The same, asked through the station's narrow interface (another view of the station).
  const struct {
    TButton* button;
    void (*ask)(StationControl& station);
    std::string sent;
    bool auto_after;
  } cases[] = {{Form1->Button1, [](StationControl& s) { s.ZoomTele(); }, kTele, false},
               {Form1->Button2, [](StationControl& s) { s.ZoomWide(); }, kWide, false},
               {Form1->Button5, [](StationControl& s) { s.ZoomStop(); }, kStop, false},
               {Form1->Button3, [](StationControl& s) { s.SwitchAutoMode(true); }, "", true},
               {Form1->Button4, [](StationControl& s) { s.SwitchAutoMode(false); }, "", false}};
  for (const bool by_click : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.button->Caption() + (by_click ? " clicked" : " asked"));
      if (by_click)
        Click(c.button);
      else
        c.ask(*Form1);
      EXPECT_EQ(line_.Read(c.sent.empty() ? 100ms : 1000ms), c.sent);
      EXPECT_EQ(Form1->AutoMode(), c.auto_after);
    }
  }
  // The picture, as the window stands: a PNG.
  const std::string png = static_cast<StationControl&>(*Form1).ScreenshotPng();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Images with a known number of dark pixels, through the card library and the pump.
TEST_F(StationTest, DarkPixelCountsDriveTheLens) {
  const struct {
    int dark;
    std::string command;
  } cases[] = {{0, kTele},  {11000, kTele}, {11001, ""},
               {12999, ""}, {13000, kWide}, {76800, kWide}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark);
    FrameCounter counter;
    OpenForm(WriteImage(c.dark), &counter);
    Click(Form1->Button3);
    ASSERT_TRUE(ServeEventsUntil([&] { return counter.analysed_frames >= 3; }));
    Form1->Kavex1->StopPreview();
    EXPECT_EQ(counter.last.dark_pixels, c.dark);
    EXPECT_EQ(Form1->Label1->Caption(), std::to_string(c.dark));
    const std::string sent = line_.Read(c.command.empty() ? 100ms : 1000ms);
    if (c.command.empty()) {
      EXPECT_EQ(sent, "");
    } else {
      ASSERT_GE(sent.size(), 16u);
      for (std::size_t at = 0; at + 16 <= sent.size(); at += 16)
        ASSERT_EQ(sent.substr(at, 16), c.command + kStop) << "at byte " << at;
    }
    // The capture component now holds the black-and-white picture.
    const std::uint32_t pixel = Form1->Kavex1->GetPixel(319, 239);
    EXPECT_EQ(pixel, c.dark == 76800 ? 0u : 0xFFFFFFu);
    CloseForm();
  }
}

// What another view of the station is given of its pictures: the colour frame of the paint box
// and the counted one of the capture component, as the window shows them.
TEST_F(StationTest, OtherViewsGetTheWindowsTwoPictures) {
  OpenForm(WriteImage(100));
  Click(Form1->Button3);
  ASSERT_TRUE(ServeEventsUntil([&] { return counter_.analysed_frames >= 2; }));
  Form1->Kavex1->StopPreview();
  StationControl& station = *Form1;
  const StationPicture colour = station.ColourPicture();
  const StationPicture counted = station.CountedPicture();
  ASSERT_EQ(colour.width, 320);
  ASSERT_EQ(colour.height, 240);
  ASSERT_EQ(colour.rgb.size(), 320u * 240 * 3);
  ASSERT_EQ(counted.width, 320);
  ASSERT_EQ(counted.height, 240);
  ASSERT_EQ(counted.rgb.size(), 320u * 240 * 3);
  // How many pixels there are of each colour: the counted picture is the count's.
  const auto colours = [](const StationPicture& p) {
    std::map<std::vector<int>, int> seen;
    for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3)
      ++seen[{p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]}];
    return seen;
  };
  using Colours = std::map<std::vector<int>, int>;
  EXPECT_EQ(colours(colour), (Colours{{{0, 0, 0}, 100}, {{200, 120, 40}, 320 * 240 - 100}}));
  EXPECT_EQ(colours(counted), (Colours{{{0, 0, 0}, 100}, {{255, 255, 255}, 320 * 240 - 100}}));
  // What is in force, as the status tells it.
  EXPECT_EQ(station.PulseLength(), settings_.pulse_length);
  EXPECT_TRUE(station.AutoModeWanted());
  EXPECT_EQ(station.LensLineReason(), "") << "the line is up";
}

TEST_F(StationTest, WithoutAutomaticModeThePictureStaysInColour) {
  OpenForm(WriteImage(100));
  ASSERT_TRUE(ServeEventsUntil([&] { return counter_.handled >= 3; }));
  Form1->Kavex1->StopPreview();
  EXPECT_EQ(counter_.analysed_frames, 0);
  EXPECT_EQ(Form1->Kavex1->GetPixel(319, 239), 0x002878C8u);  // red 200, green 120, blue 40
  EXPECT_EQ(Form1->Label1->Caption(), "Label1");
  EXPECT_EQ(line_.Read(100ms), "");
}

TEST_F(StationTest, SixteenBitFramesAreShownButNotAnalysed) {
  OpenForm(WriteImage(0));
  Form1->Kavex1->SetBitCount(16);
  Click(Form1->Button3);
  ASSERT_TRUE(ServeEventsUntil([&] { return counter_.handled >= 3; }));
  Form1->Kavex1->StopPreview();
  EXPECT_EQ(counter_.analysed_frames, 0);
  EXPECT_EQ(Form1->Label1->Caption(), "Label1");
  EXPECT_EQ(Form1->Trace().x, 40);
  EXPECT_EQ(line_.Read(100ms), "");
}

TEST_F(StationTest, StalledLineSwitchesAutomaticModeOffWithOneMessage) {
  OpenForm(WriteImage(0));
  ASSERT_TRUE(Form1->ComThread1->PortOpen()) << Form1->ComThread1->Status();
  std::vector<std::string> messages;
  Application->OnShowMessage = [&](const std::string& text) { messages.push_back(text); };
  // The lens controller stops reading until the line is full: every write is held from now on.
  ASSERT_TRUE(line_.FillLeavingRoom(0)) << "the line could not be filled";
  Click(Form1->Button3);
  ASSERT_TRUE(ServeEventsUntil([&] { return !Form1->AutoMode(); }));
  const int handled = counter_.handled;
  ASSERT_TRUE(ServeEventsUntil([&] { return counter_.handled >= handled + 5; }))
      << "frames stopped after the failed pulse";
  Application->OnShowMessage = nullptr;
  EXPECT_EQ(messages, std::vector<std::string>{"Send Timeout."});
  // The frame whose pulse the send refused is told once, as a failed pulse.
  EXPECT_EQ(counter_.failed_pulses, 1);
  EXPECT_EQ(counter_.whole_pulses, 0);
  // Once the far end reads again the lens answers to the buttons again.
  line_.Drain(50ms);
  Form1->Kavex1->StopPreview();
  Click(Form1->Button2);
  EXPECT_EQ(line_.Read(1000ms), kWide);
}

TEST_F(StationTest, OpeningAndClosingWhileDataAndFramesFlow) {
  // The whole window, made and freed again and again while the lens line chatters and frames
  // arrive: the port is opened and closed, the capture component made and destroyed each time.
  const std::string image = WriteImage(5000);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      line_.Offer(std::string("ok\0", 3) + "reply");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 50; ++round) {
    OpenForm(image);
    Click(round % 2 == 0 ? Form1->Button3 : Form1->Button4);
    const int target = counter_.handled + 1 + round % 3;
    ASSERT_TRUE(ServeEventsUntil([&] { return counter_.handled >= target; })) << "round " << round;
    ASSERT_TRUE(Form1->ComThread1->PortOpen()) << Form1->ComThread1->Status();
    CloseForm();
  }
  stop = true;
  chatter.join();
  EXPECT_TRUE(ServeEventsUntil([] { return TThread::RunningCount() == 0; }));
}

// The chart, driven frame by frame: the pump is held and the handler called directly.
class ChartTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    OpenChart();
  }
  void OpenChart() {
    CloseForm();
    OpenForm(WriteImage(0));
    Form1->Kavex1->StopPreview();
    Click(Form1->Button3);
  }
  void HandleFrameWithDarkPixels(int dark) {
    std::uint8_t* bits = Form1->Kavex1->FImageBits;
    const int size = Form1->Kavex1->GetImageSize();
    std::memset(bits, 0xFF, static_cast<std::size_t>(size));
    std::memset(bits, 0x00, static_cast<std::size_t>(dark) * 3);
    Form1->Kavex1ReceiveImage(Form1->Kavex1);
  }
  static bool RedInColumn(int x, int y_from, int y_to) {
    for (int y = y_from; y <= y_to; ++y)
      if (Form1->Canvas()->Pixel(x, y) == clRed) return true;
    return false;
  }
};

TEST_F(ChartTest, TraceStartsAtTheLeftAndMapsCountsToHeights) {
  const struct {
    int dark, y;
  } cases[] = {{12000, 430}, {9950, 450}, {10049, 450}, {13099, 420}, {76800, 350}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark);
    HandleFrameWithDarkPixels(c.dark);
    EXPECT_EQ(Form1->Trace().y, c.y);  // truncation toward zero, not floor
    if (first) {
      EXPECT_EQ(Form1->Trace().x, 41);
      EXPECT_EQ(Form1->Trace().prev_x, 41);
      EXPECT_TRUE(RedInColumn(41, 415, 430));  // the segment from (40, 400) down to (41, 430)
      first = false;
    }
  }
}

TEST_F(ChartTest, BoxAndBandLinesKeepTheirPixels) {
  HandleFrameWithDarkPixels(12000);
  const struct {
    int x, y;
    TColor colour;
  } cases[] = {{40, 500, clBlack},  {750, 500, clBlack}, {400, 350, clBlack}, {400, 550, clBlack},
               {400, 420, clBlue},  {400, 440, clBlue},  {749, 420, clBlue},  {41, 440, clBlue},
               {400, 419, clWhite}, {400, 421, clWhite}, {400, 439, clWhite}, {400, 441, clWhite},
               {400, 349, clWhite}, {400, 551, clWhite}};
  for (const auto& c : cases)
    EXPECT_EQ(Form1->Canvas()->Pixel(c.x, c.y), c.colour) << c.x << ", " << c.y;
}

// Counts beyond the box were drawn over the window (a red line up to the pictures); now the
// trace runs along the box's edge and nothing red lies outside it.
TEST_F(ChartTest, CountsBeyondTheBoxDrawOnItsEdge) {
  HandleFrameWithDarkPixels(12000);
  HandleFrameWithDarkPixels(76800);
  EXPECT_EQ(Form1->Trace().y, 350);
  HandleFrameWithDarkPixels(20100);
  EXPECT_EQ(Form1->Trace().y, 350);
  HandleFrameWithDarkPixels(0);
  EXPECT_EQ(Form1->Trace().y, 550);
  for (int x = 40; x <= 46; ++x) {
    SCOPED_TRACE(x);
    EXPECT_FALSE(RedInColumn(x, 0, 349)) << "the trace left the box at the top";
    EXPECT_FALSE(RedInColumn(x, 551, 611)) << "the trace left the box at the bottom";
  }
  EXPECT_TRUE(RedInColumn(43, 350, 350)) << "the segment along the top edge";
}

// Another band: the blue lines keep their places, the trace its scale from the band.
TEST_F(ChartTest, TheChartFollowsTheBand) {
  settings_.tuning.band = {5000, 15000};
  OpenChart();
  HandleFrameWithDarkPixels(10000);
  EXPECT_EQ(Form1->Trace().y, 430);
  HandleFrameWithDarkPixels(16000);
  EXPECT_EQ(Form1->Trace().y, 418);
  for (const int y : {420, 440}) EXPECT_EQ(Form1->Canvas()->Pixel(400, y), clBlue) << y;
  for (const int y : {400, 500}) EXPECT_EQ(Form1->Canvas()->Pixel(400, y), clWhite) << y;
}

TEST_F(ChartTest, RepaintKeepsTheTraceAndTheWrapClearsIt) {
  for (int i = 0; i < 20; ++i) HandleFrameWithDarkPixels(12000);
  ASSERT_TRUE(RedInColumn(50, 425, 435));
  Form1->Repaint();
  Form1->Widget()->hide();
  Form1->Widget()->show();
  Application->ProcessMessages();
  EXPECT_TRUE(RedInColumn(50, 425, 435)) << "a repaint erased the trace";
  // The 710th analysed frame reaches x 750 and starts over.
  for (int frame = 21; frame < 710; ++frame) HandleFrameWithDarkPixels(12000);
  EXPECT_EQ(Form1->Trace().x, 749);
  HandleFrameWithDarkPixels(12000);
  EXPECT_EQ(Form1->Trace().x, 40);
  EXPECT_EQ(Form1->Trace().prev_x, 40);
  EXPECT_FALSE(RedInColumn(50, 425, 435));
}

// The chart as it was drawn before it was kept: the whole frame, then the newest segment, on
// every frame, on a window of its own. The station's window must look the same at every step.
class ChartDrawnWhole : public TForm {
 public:
  ChartDrawnWhole(TComponent* owner, const TFont& font, chart::Band band)
      : TForm(owner), scale_(band) {
    SetBounds(0, 0, 808, 612);
    SetColor(clWhite);
    SetFont(font);
  }
  // The frame, then (in automatic mode) the trace from where it was to where it is.
  void Frame(const TForm1::TracePoint& before, const TForm1::TracePoint* after) {
    const chart::Box& box = scale_.ChartBox();
    TCanvas* c = Canvas();
    c->Pen()->Color = clBlack;
    c->MoveTo(box.left, box.bottom);
    c->LineTo(box.left, box.top);
    c->LineTo(box.right, box.top);
    c->LineTo(box.right, box.bottom);
    c->LineTo(box.left, box.bottom);
    c->Pen()->Color = clBlue;
    for (const int y : {scale_.UpperLineY(), scale_.LowerLineY()}) {
      c->MoveTo(box.left, y);
      c->LineTo(box.right, y);
    }
    c->TextOut(chart::Scale::kLabelX, scale_.UpperLineY() - chart::Scale::kLabelRise,
               scale_.UpperLabel());
    c->TextOut(chart::Scale::kLabelX, scale_.LowerLineY() - chart::Scale::kLabelRise,
               scale_.LowerLabel());
    if (!after) return;
    c->Pen()->Color = clRed;
    c->MoveTo(before.prev_x, before.prev_y);
    const bool wrapped = after->x == box.left;
    c->LineTo(wrapped ? box.right : after->x, after->y);
    if (wrapped) Refresh();
  }

 private:
  chart::Scale scale_;
};

class ChartPictureTest : public ChartTest {
 protected:
  void SetUp() override {
    ChartTest::SetUp();
    Form1->Show();
    whole_ = std::make_unique<ChartDrawnWhole>(nullptr, Form1->Font(), settings_.tuning.band);
    whole_->Show();
  }
  void TearDown() override {
    whole_.reset();
    ChartTest::TearDown();
  }
  // One frame through the station's handler and the same on the chart drawn whole.
  void Frame(int dark) {
    const TForm1::TracePoint before = Form1->Trace();
    HandleFrameWithDarkPixels(dark);
    whole_->Frame(before, &Form1->Trace());
  }
  // The chart's part of both windows as shown, pixel by pixel (the count's label, a control of
  // its own over the chart, left out).
  ::testing::AssertionResult SamePicture() {
    Application->ProcessMessages();
    const QImage shown = Form1->Widget()->grab().toImage();
    const QImage expected = whole_->Widget()->grab().toImage();
    const QRect label(Form1->Label1->Left(), Form1->Label1->Top(), Form1->Label1->Width(),
                      Form1->Label1->Height());
    for (int y = 340; y < 570; ++y)
      for (int x = 0; x < 808; ++x)
        if (!label.contains(x, y) && shown.pixel(x, y) != expected.pixel(x, y))
          return ::testing::AssertionFailure()
                 << "at " << x << ", " << y << ": shown " << std::hex << shown.pixel(x, y)
                 << ", drawn whole " << expected.pixel(x, y);
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<ChartDrawnWhole> whole_;
};

// Counts that end on the band's lines and the box's edges, run along them and cross them.
constexpr int kCrossingCounts[] = {12000, 13000, 13000, 15000, 11000, 11000, 20000,
                                   20000, 0,     0,     12000, 76800, 11000, 13000};

TEST_F(ChartPictureTest, TheChartLooksAsIfItsFrameWereDrawnWholeOnEveryFrame) {
  ASSERT_TRUE(SamePicture()) << "before the first frame";
  int frame = 0;
  for (; frame < 2 * static_cast<int>(std::size(kCrossingCounts)); ++frame) {
    Frame(kCrossingCounts[frame % std::size(kCrossingCounts)]);
    ASSERT_TRUE(SamePicture()) << "after frame " << frame;
  }
  // Across the wrap: the last segment ends on the box's right edge, the first one after it
  // starts on the left edge.
  for (; Form1->Trace().x < 745; ++frame)
    Frame(kCrossingCounts[frame % std::size(kCrossingCounts)]);
  for (const int dark : {0, 20000, 13000, 0, 12000, 11000, 0, 20000, 12000, 12000}) {
    Frame(dark);
    ASSERT_TRUE(SamePicture()) << "at x " << Form1->Trace().x;
  }
  EXPECT_LT(Form1->Trace().x, 745) << "the trace did not wrap";
}

// Without automatic mode no trace is drawn, but the frame still shows, and a frame left under
// the last segment is drawn over it as before.
TEST_F(ChartPictureTest, FramesWithoutAutomaticModeStillShowTheChartFrame) {
  Frame(11000);
  Frame(11000);
  ASSERT_TRUE(SamePicture());
  Click(Form1->Button4);
  HandleFrameWithDarkPixels(0);
  whole_->Frame(Form1->Trace(), nullptr);
  EXPECT_TRUE(SamePicture());
}

// A smaller window cuts the chart off; once it is large again, the next frame shows the frame
// whole, as when it was drawn on every frame.
TEST_F(ChartPictureTest, AResizeDrawsTheFrameWholeAgain) {
  for (int i = 0; i < 30; ++i) Frame(kCrossingCounts[i % std::size(kCrossingCounts)]);
  ASSERT_TRUE(SamePicture());
  for (TForm* form : {static_cast<TForm*>(Form1), static_cast<TForm*>(whole_.get())}) {
    form->SetBounds(form->Left(), form->Top(), 300, 400);
    form->SetBounds(form->Left(), form->Top(), 808, 612);
  }
  ASSERT_TRUE(SamePicture()) << "the resize alone";
  Frame(12000);
  EXPECT_TRUE(SamePicture()) << "the first frame after the resize";
  Frame(13000);
  EXPECT_TRUE(SamePicture());
}

}  // namespace
