/*
 * Checks the form, canvas, control and application classes over real Qt widgets. The canvas tests
 * draw and then read pixels, either from the canvas itself or from a grab of the widget, which
 * shows what a window would. The control tests cover ownership, tab order, clicks, label sizes and
 * repaints, and the last ones cover error messages and the creation of forms. Many steps go
 * through the one global Application, so a handler set on it outlasts the test unless it is taken
 * off.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <string>
#include <utility>

#include "platform/application.h"
#include "platform/controls.h"
#include "platform/exception.h"

namespace {

// A white form of known size, so that a pixel nobody drew on reads as 0xFFFFFF.
class TestForm : public TForm {
 public:
  explicit TestForm(TComponent* owner) : TForm(owner) {
    SetBounds(0, 0, 200, 100);
    SetColor(clWhite);
  }
};

TEST(FormCanvas, ARepaintKeepsTheDrawingAndRefreshClearsIt) {
  TestForm form(nullptr);
  form.Show();
  // Sized before its colour was set, as the station's form is: the background is the colour.
  EXPECT_EQ(form.Widget()->grab().toImage().pixel(150, 90) & 0xFFFFFF, 0xFFFFFFu);
  form.Canvas()->Pen()->Color = clRed;
  form.Canvas()->MoveTo(10, 50);
  form.Canvas()->LineTo(100, 50);
  form.Widget()->repaint();
  Application->ProcessMessages();
  // QImage::pixel gives alpha in the top byte; the masks drop it and leave red, green and blue.
  QImage shot = form.Widget()->grab().toImage();
  EXPECT_EQ(shot.pixel(50, 50) & 0xFFFFFF, 0xFF0000u) << "a repaint erased the drawing";

  form.Refresh();
  shot = form.Widget()->grab().toImage();
  EXPECT_EQ(shot.pixel(50, 50) & 0xFFFFFF, 0xFFFFFFu) << "Refresh left the drawing";
}

TEST(FormCanvas, TextOutUsesTheFormFontAndBrush) {
  TestForm form(nullptr);
  form.Canvas()->TextOut(5, 5, "13000");
  bool dark = false;
  // Looks for one dark pixel where the text should start, not for a shape, since glyphs differ
  // with the fonts installed. Smoothed strokes may hold no pure black, so a dark grey counts too.
  for (int y = 5; y < 20 && !dark; ++y)
    for (int x = 5; x < 40 && !dark; ++x)
      dark = form.Canvas()->Pixel(x, y) == clBlack || (form.Canvas()->Pixel(x, y) & 0xFF) < 0x60;
  EXPECT_TRUE(dark) << "no text was drawn";
}

// One-pixel lines of every slope, wide ones along the axes, outlines, fills and text, some
// reaching past the edges.
void DrawShapes(TCanvas* c) {
  // Pen colour and width are set again at the start because the function runs many times on one
  // canvas, and the run before left a blue pen three pixels wide.
  c->Pen()->Color = clBlack;
  c->Pen()->Width = 1;
  c->MoveTo(2, 3);
  c->LineTo(117, 3);
  c->LineTo(117, 76);
  c->LineTo(-5, 40);
  c->LineTo(30, 79);
  c->LineTo(31, 0);
  c->Pen()->Color = clBlue;
  c->Pen()->Width = 3;
  c->MoveTo(10, 70);
  c->LineTo(100, 70);
  c->LineTo(100, 12);
  c->Brush()->Color = clGreen;
  c->Rectangle(60, 40, 90, 60);
  c->Brush()->Color = clRed;
  c->FillRect(5, 50, 25, 65);
  c->Brush()->Color = clWhite;
  c->Font()->Height = -11;
  c->TextOut(7, 10, "10099");
  c->Font()->Height = -27;
  c->Font()->Style.Include(fsItalic);
  c->TextOut(40, 20, "jf");
  // Without this the italic style would carry over into the upright "10099" of the next run, and
  // the tiles would differ from the whole.
  c->Font()->Style = TFontStyles();
}

// Drawn tile by tile, each time clipped to the tile, the picture is the one drawn at once.
TEST(FormCanvas, AClippedDrawingIsTheWholeDrawingCut) {
  constexpr int kWidth = 120, kHeight = 80;
  TBitmap whole, tiled;
  whole.SetSize(kWidth, kHeight);
  tiled.SetSize(kWidth, kHeight);
  // This bitmap is not filled first, so the comparison also relies on a newly sized one being
  // white.
  DrawShapes(whole.Canvas());
  // Tiles 7 wide leave one column over (17 x 7 = 119) and tiles 13 high leave two rows, so cut
  // tiles at the edges are covered. Tiles one pixel wide or high cut the sloping lines at each
  // step, where a line begun afresh at the clip's edge would shift.
  for (const auto& [tile_width, tile_height] :
       {std::pair{7, 5}, std::pair{1, 13}, std::pair{40, 1}}) {
    SCOPED_TRACE(std::to_string(tile_width) + " x " + std::to_string(tile_height));
    tiled.Canvas()->Brush()->Color = clWhite;
    tiled.Canvas()->FillRect(0, 0, kWidth, kHeight);
    for (int top = 0; top < kHeight; top += tile_height)
      for (int left = 0; left < kWidth; left += tile_width) {
        tiled.Canvas()->ClipTo(left, top, left + tile_width, top + tile_height);
        DrawShapes(tiled.Canvas());
      }
    // Lifted before the next round, whose white fill must reach the whole bitmap and not the last
    // tile alone.
    tiled.Canvas()->ClearClip();
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(tiled.Canvas()->Pixel(x, y), whole.Canvas()->Pixel(x, y)) << x << ", " << y;
  }
  // A clip away from everything drawn leaves the picture as it was; cleared, it holds nothing.
  TBitmap blank;
  blank.SetSize(kWidth, kHeight);
  blank.Canvas()->ClipTo(kWidth + 10, 0, kWidth + 20, kHeight);
  DrawShapes(blank.Canvas());
  blank.Canvas()->ClipTo(0, 0, 0, kHeight);  // empty
  DrawShapes(blank.Canvas());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(blank.Canvas()->Pixel(x, y), clWhite) << x << ", " << y;
  // A clip across the shapes: only its own pixels change.
  blank.Canvas()->ClipTo(50, 0, 60, kHeight);
  DrawShapes(blank.Canvas());
  int inside = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The right bound is exclusive: the clip from 50 to 60 takes in columns 50 to 59.
      if (x >= 50 && x < 60)
        inside += blank.Canvas()->Pixel(x, y) != clWhite;
      else
        ASSERT_EQ(blank.Canvas()->Pixel(x, y), clWhite) << x << ", " << y;
    }
  // Without this a clip that let nothing through would pass as well.
  EXPECT_GT(inside, 0);
  blank.Canvas()->ClearClip();
  DrawShapes(blank.Canvas());
  // This pixel is on the line down column 117, outside the last clip, so it is black only if that
  // clip is gone.
  EXPECT_EQ(blank.Canvas()->Pixel(117, 70), clBlack);
}

// The program's own resize and the window system's both tell the form; a move does not.
TEST(FormCanvas, OnResizeFollowsTheSizeAndTheCanvasKeepsWhatFits) {
  TestForm form(nullptr);
  form.Show();
  int resizes = 0;
  // Set after Show, so that a size event from the showing itself is not counted.
  form.OnResize = [&](TObject* sender) {
    EXPECT_EQ(sender, &form);
    ++resizes;
  };
  form.Canvas()->Pen()->Color = clRed;
  form.Canvas()->MoveTo(10, 10);
  form.Canvas()->LineTo(150, 10);
  form.SetBounds(5, 5, 200, 100);
  EXPECT_EQ(resizes, 0) << "a move is no resize";
  form.SetBounds(5, 5, 100, 100);
  EXPECT_EQ(resizes, 1);
  // The line ran from column 10 to 150 and the narrowing cut it at 100. Grown back, column 50 is
  // still red, while column 140 has the form's colour.
  form.SetBounds(5, 5, 200, 100);
  EXPECT_EQ(resizes, 2);
  EXPECT_EQ(form.Canvas()->Pixel(50, 10), clRed);
  EXPECT_EQ(form.Canvas()->Pixel(140, 10), clWhite) << "the cut part came back";
  // Resized through Qt, past SetBounds, as a window system would do it; the form must learn the
  // new size from the event.
  form.Widget()->resize(220, 120);
  Application->ProcessMessages();
  EXPECT_EQ(resizes, 3);
  EXPECT_EQ(form.Width(), 220);
}

// The form leaves out what a shown paint box covers (the box paints all of itself over it):
// the window shows the box there, and the form's own drawing again once the box is hidden.
TEST(FormCanvas, APaintBoxShowsOverTheFormAndTheFormShowsWhereItIsHidden) {
  TestForm form(nullptr);
  auto* box = new TPaintBox(&form);
  box->SetParent(&form);
  box->SetBounds(20, 10, 100, 50);
  // This line passes under the box, which covers columns 20 to 119 and rows 10 to 59: column 10 is
  // beside it, column 50 beneath it.
  form.Canvas()->Pen()->Color = clRed;
  form.Canvas()->MoveTo(0, 30);
  form.Canvas()->LineTo(200, 30);
  box->Canvas()->Pen()->Color = clBlue;
  // The box draws in its own coordinates: its row 10 is row 20 of the form.
  box->Canvas()->MoveTo(0, 10);
  box->Canvas()->LineTo(100, 10);
  form.Show();
  // Pending events run first, so that a box just hidden is out of the picture before the grab.
  const auto shown = [&](int x, int y) {
    Application->ProcessMessages();
    return form.Widget()->grab().toImage().pixel(x, y) & 0xFFFFFF;
  };
  EXPECT_EQ(shown(10, 30), 0xFF0000u) << "the form's line beside the box";
  EXPECT_EQ(shown(50, 30), 0xFFFFFFu) << "the form's line through the box";
  EXPECT_EQ(shown(50, 20), 0x0000FFu) << "the box's own line";
  box->SetVisible(false);
  EXPECT_EQ(shown(50, 30), 0xFF0000u) << "the form under a hidden box";
  EXPECT_EQ(shown(50, 20), 0xFFFFFFu);
}

TEST(Controls, OwnerFreesWhatItOwnsAndTabOrderFollowsTabOrder) {
  // On the heap, unlike the forms of the other tests, because FreeObject deletes it.
  auto* form = new TestForm(nullptr);
  auto* first = new TButton(form);
  auto* second = new TButton(form);
  // Given their parent in reverse, so that the order of parenting does not yield the expected
  // focus chain by itself.
  second->SetParent(form);
  first->SetParent(form);
  second->SetTabOrder(1);
  first->SetTabOrder(0);
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(first->Widget()->nextInFocusChain(), second->Widget());
  FreeObject(form);  // frees both buttons; ASan checks nothing is left or freed twice
}

TEST(Controls, ButtonClickRunsTheHandlerAndItsExceptionGoesToTheDisplay) {
  TestForm form(nullptr);
  auto* button = new TButton(&form);
  button->SetParent(&form);
  int clicks = 0;
  std::string shown;
  Application->OnShowMessage = [&](const std::string& text) { shown = text; };
  button->OnClick = [&](TObject* sender) {
    EXPECT_EQ(sender, button);
    // The first click returns normally and the second throws. The exception must be caught before
    // it reaches Qt, whose event code does not let exceptions through, and be shown with a full
    // stop added.
    if (++clicks == 2) throw Exception("Send Timeout");
  };
  static_cast<QWidget*>(button->Widget())->metaObject();
  // Invoked by name and on the widget's own thread, so the handler has run by the time the call
  // returns.
  QMetaObject::invokeMethod(button->Widget(), "click");
  QMetaObject::invokeMethod(button->Widget(), "click");
  // The handler refers to a local string, and Application outlives this test.
  Application->OnShowMessage = nullptr;
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(shown, "Send Timeout.");
}

TEST(Controls, LabelSizesItselfToItsCaption) {
  TLabel label(nullptr);
  label.SetCaption("0");
  const int narrow = label.Width();
  label.SetCaption("76800");
  EXPECT_GT(label.Width(), narrow);
  EXPECT_GT(label.Height(), 0);
}

// Measurements are kept per font and text: a change of either is measured anew.
TEST(Controls, TextIsMeasuredAnewForEveryFontAndText) {
  TBitmap bitmap;
  bitmap.SetSize(10, 10);
  TCanvas* canvas = bitmap.Canvas();
  canvas->Font()->Height = -12;
  const int small = canvas->TextWidth("12000"), small_height = canvas->TextHeight("12000");
  canvas->Font()->Height = -27;
  EXPECT_GT(canvas->TextWidth("12000"), small);
  EXPECT_GT(canvas->TextHeight("12000"), small_height);
  const int large = canvas->TextWidth("12000");
  canvas->Font()->Style.Include(fsBold);
  // Not strictly greater, because in some fonts bold digits are as wide as regular ones.
  EXPECT_GE(canvas->TextWidth("12000"), large);
  EXPECT_GT(canvas->TextWidth("120000"), canvas->TextWidth("12000"));
  // Back at the first height and style the first width must return; a measurement kept by text
  // alone would give the large bold one.
  canvas->Font()->Height = -12;
  canvas->Font()->Style = TFontStyles();
  EXPECT_EQ(canvas->TextWidth("12000"), small);
}

// The count label is given its text on every frame: only a new text is drawn again.
TEST(Controls, ALabelRepaintsOnlyForANewCaption) {
  // Counts the paints and leaves the drawing to the label itself.
  struct CountingLabel : TLabel {
    using TLabel::TLabel;
    int paints = 0;
    void Paint() override {
      ++paints;
      TLabel::Paint();
    }
  };
  TestForm form(nullptr);
  auto* label = new CountingLabel(&form);
  label->SetParent(&form);
  label->SetCaption("12000");
  form.Show();
  // Gives the paints caused by one caption. Events are run more than once because handling one can
  // post another, and a late paint would be counted for the next caption.
  const auto paints_after = [&](const std::string& caption) {
    const int before = label->paints;
    label->SetCaption(caption);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return label->paints - before;
  };
  // The result is dropped: this call takes up the paints that come from showing the form.
  paints_after("12000");
  EXPECT_EQ(paints_after("12000"), 0);
  EXPECT_EQ(paints_after("12001"), 1);
  EXPECT_EQ(paints_after("12001"), 0);
  EXPECT_EQ(label->Caption(), "12001");
}

TEST(Application, ShowExceptionWritesOneLineWithAFullStopAndShowsNoBoxOffscreen) {
  // Fatal if it fails, since with a display the calls below could open a box and hold up the run.
  ASSERT_TRUE(Application->Headless());
  testing::internal::CaptureStderr();
  Application->ShowException(Exception("Fail to initialize Kavex."));
  Application->ShowException(Exception("two\nlines"));
  Application->ShowException(Exception("Send Timeout"));
  Application->ShowException(Exception("Read Error: 5"));
  Application->ShowException(Exception("closed (twice)"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The full stop is added even after one that is there, hence "Kavex..", and a line break becomes
  // a space, so that each error stays on one line.
  EXPECT_EQ(err,
            "Fail to initialize Kavex..\ntwo lines.\nSend Timeout.\nRead Error: 5.\n"
            "closed (twice).\n");
}

// Throws once its TForm part is complete, so that part is destroyed again on the way out.
struct ThrowingForm : TForm {
  explicit ThrowingForm(TComponent* owner) : TForm(owner) { throw Exception("boom"); }
};

struct MovingForm : TForm {
  explicit MovingForm(TComponent* owner);
};
// Stands before the constructor that uses it, and has to be a global for that constructor to reach
// the form through it.
MovingForm* g_moving = nullptr;
MovingForm::MovingForm(TComponent* owner) : TForm(owner) {
  SetBounds(74, 142, 808, 612);
  g_moving->SetTop(0);  // the variable already holds the form under construction
  g_moving->SetLeft(0);
}

TEST(Application, CreateFormSetsTheVariableFirstAndClearsItWhenTheConstructorThrows) {
  // A marker that is not null and is not followed, so that the null below can come only from
  // CreateForm.
  ThrowingForm* form = reinterpret_cast<ThrowingForm*>(1);
  EXPECT_THROW(Application->CreateForm(form), Exception);
  EXPECT_EQ(form, nullptr);

  // Were the variable set after construction, the constructor would move the form through a null
  // pointer. The position ends at 0, 0 in place of 74, 142, and the width stays.
  Application->CreateForm(g_moving);
  ASSERT_NE(g_moving, nullptr);
  EXPECT_EQ(g_moving->Left(), 0);
  EXPECT_EQ(g_moving->Top(), 0);
  EXPECT_EQ(g_moving->Width(), 808);
  // The form whose constructor threw came first, yet it did not become the main form.
  EXPECT_EQ(Application->MainForm(), g_moving);
}

}  // namespace
