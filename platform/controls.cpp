/*
 * Builds visual controls on Qt widgets: each control holds the position, colour, font and caption,
 * and passes them on to a widget it deletes itself. Paint boxes and forms draw into a stored
 * image, whose change callback marks the area for repaint; the widget's paint event then copies
 * the image to the screen. Labels are drawn afresh for each paint through a surface that lasts
 * only that long. Colours and fonts run down from parent to child while the child still follows
 * its parent. Handlers and Paint run inside GuardedCall, which sends what they throw to the
 * application's display.
 */
#include "platform/controls.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <algorithm>

#include "platform/application.h"
#include "platform/qt_surface.h"

namespace {

class GraphicWidget : public QWidget {
 public:
  explicit GraphicWidget(TGraphicControl* control) : control_(control) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    control_->PaintWith(&painter);
  }

 private:
  TGraphicControl* control_;
};

class FormWidget : public QWidget {
 public:
  FormWidget(TForm* form, TCanvas* canvas) : form_(form), canvas_(canvas) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // The form's destructor calls this while the widget still lives, as the base class deletes it
  // later. Events in between then no longer reach the form.
  void Detach() { form_ = nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    const QImage& image = canvas_->GetSurface()->image;
    // Only the areas drawn on: a frame's chart lines are thin, their bounding box is not.
    QRegion region = event->region();
    // A shown paint box paints all of itself from its store right after this: what lies under
    // it is never seen, and blitting it would cost as much again as the box itself.
    if (form_)
      for (int i = 0; i < form_->ControlCount(); ++i)
        if (auto* box = dynamic_cast<TPaintBox*>(form_->Controls(i));
            box && box->Widget() && box->Widget()->isVisible())
          region -= box->Widget()->geometry();
    // Window and canvas share one coordinate system, so each rectangle is both the target position
    // and the source area.
    for (const QRect& rect : region) BlitInBands(painter, rect.topLeft(), image, rect);
  }
  void resizeEvent(QResizeEvent*) override {
    // Lets through only sizes the control does not know yet, such as a window dragged larger.
    // SetBounds stores the new size before it resizes the widget, so the event it causes finds
    // equal sizes and does not come round again.
    if (form_ && (width() != form_->Width() || height() != form_->Height()))
      form_->SetBounds(form_->Left(), form_->Top(), width(), height());
  }

 private:
  TForm* form_;
  TCanvas* canvas_;
};

}  // namespace

// ---- TControl

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
  // Must come first: the parent rebuilds its tab chain from its list, which may no longer hold
  // this half-destroyed control.
  if (parent_) parent_->RemoveControl(this);
  delete widget_;
}

void TControl::SetWidget(QWidget* widget) {
  widget_ = widget;
  widget_->setGeometry(left_, top_, width_, height_);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->RemoveControl(this);
  parent_ = parent;
  if (parent_) {
    parent_->InsertControl(this);
    if (widget_) {
      widget_->setParent(parent_->Widget());
      widget_->setGeometry(left_, top_, width_, height_);
      // Qt hides a widget when its parent changes, so the stored visibility is applied again.
      widget_->setVisible(visible_);
    }
    ParentPropertiesChanged();
  } else if (widget_) {
    widget_->setParent(nullptr);
  }
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  // Negative sizes become 0: a width of -5 is stored as 0, and the subclasses size their images
  // from the stored value.
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  if (widget_) widget_->setGeometry(left_, top_, width_, height_);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  // Shown without a parent, the widget would open as a window of its own. Until then only the flag
  // is kept, and SetParent applies it.
  if (widget_ && parent_) widget_->setVisible(visible);
}

void TControl::IncludeControlStyle(TControlStyleFlag flag) {
  control_style_.Include(flag);
  // Qt then no longer erases the background before a paint, so an opaque control has to cover its
  // whole area itself.
  if (flag == csOpaque && widget_) widget_->setAttribute(Qt::WA_OpaquePaintEvent);
}

void TControl::SetCaption(const std::string& caption) {
  caption_ = caption;
  Invalidate();
}

void TControl::SetFont(const TFont& font) {
  font_ = font;
  // A font of its own ends the following of the parent, until SetParentFont(true) takes the
  // parent's font again.
  parent_font_ = false;
  Invalidate();
}

void TControl::SetColor(TColor color) {
  color_ = color;
  parent_color_ = false;
  Invalidate();
}

void TControl::SetParentColor(bool value) {
  parent_color_ = value;
  if (value) ParentPropertiesChanged();
}

void TControl::SetParentFont(bool value) {
  parent_font_ = value;
  if (value) ParentPropertiesChanged();
}

void TControl::ParentPropertiesChanged() {
  if (!parent_) return;
  // Written to the field directly, since SetColor would clear parent_color_ and the control would
  // stop following after the first change.
  if (parent_color_) color_ = parent_->Color();
  if (parent_font_) font_ = parent_->Font();
  Invalidate();
}

void TControl::Invalidate() {
  if (widget_) widget_->update();
}

void TControl::Update() {
  if (widget_ && widget_->isVisible()) widget_->repaint(widget_->visibleRegion());
}

void TControl::Repaint() {
  if (widget_ && widget_->isVisible()) widget_->repaint();
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

// ---- TGraphicControl

TGraphicControl::TGraphicControl(TComponent* owner) : TControl(owner) {
  SetWidget(new GraphicWidget(this));
}

TGraphicControl::~TGraphicControl() = default;

// The painter must be a QPainter and is valid for this call only. GuardedCall catches what Paint
// throws, so the canvas is always parted from the painter afterwards.
void TGraphicControl::PaintWith(void* painter) {
  auto surface = std::make_shared<TCanvas::Surface>();
  surface->painter = static_cast<QPainter*>(painter);
  canvas_.SetSurface(surface);
  GuardedCall(this, [this] { Paint(); });
  canvas_.SetSurface(nullptr);
}

// ---- TPaintBox

TPaintBox::TPaintBox(TComponent* owner) : TGraphicControl(owner) {
  // The store starts empty and gets its size from SetBounds. Drawing on it repaints nothing by
  // itself; the callback asks Qt to repaint the changed area.
  auto surface = MakeImageSurface(0, 0, clWhite);
  surface->changed = [this](const QRect& area) {
    if (Widget()) Widget()->update(area);
  };
  store_.SetSurface(surface);
}

void TPaintBox::SetBounds(int left, int top, int width, int height) {
  TGraphicControl::SetBounds(left, top, width, height);
  // Uses Width() and Height() rather than the arguments, as the base class has already raised
  // negative sizes to 0.
  ResizeImageSurface(*store_.GetSurface(), Width(), Height(), Color());
}

void TPaintBox::Clear() {
  // Filling the image directly bypasses the change callback, hence the Invalidate that follows.
  store_.GetSurface()->image.fill(ToQColor(Color()));
  Invalidate();
}

void TPaintBox::Paint() {
  // The qualified name matters: plain Canvas() here is the store itself, and the picture would be
  // drawn onto its own image instead of the widget.
  PaintOn(*TGraphicControl::Canvas(), [this](QPainter& p) {
    const QImage& image = store_.GetSurface()->image;
    BlitInBands(p, QPoint(0, 0), image, image.rect());
    return QRect();
  });
}

// ---- TLabel

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {
  AdjustSize();
}

void TLabel::SetCaption(const std::string& caption) {
  // A count shown per frame is mostly the one already there: measuring and drawing it again
  // would cost more than the frame's analysis.
  if (caption == Caption()) return;
  // Stored before AdjustSize, which measures the stored caption.
  TControl::SetCaption(caption);
  AdjustSize();
}

void TLabel::SetFont(const TFont& font) {
  TControl::SetFont(font);
  AdjustSize();
}

void TLabel::SetAutoSize(bool value) {
  auto_size_ = value;
  AdjustSize();
}

void TLabel::AdjustSize() {
  if (!auto_size_) return;
  const QFontMetrics metrics(ToQFont(Font()));
  // The top left corner stays put and the label grows to the right and down. An empty caption
  // gives width 0 but still the height of a line.
  SetBounds(Left(), Top(), metrics.horizontalAdvance(QString::fromStdString(Caption())),
            metrics.height());
}

void TLabel::Paint() {
  PaintOn(*Canvas(), [this](QPainter& p) {
    p.fillRect(QRect(0, 0, Width(), Height()), ToQColor(Color()));
    p.setFont(ToQFont(Font()));
    p.setPen(ToQColor(Font().Color));
    p.drawText(QRect(0, 0, Width(), Height()), Qt::AlignLeft | Qt::AlignTop,
               QString::fromStdString(Caption()));
    return QRect();
  });
}

// ---- TWinControl

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // Controls parented here but owned elsewhere must not keep a dangling parent.
  for (TControl* control : controls_) control->parent_ = nullptr;
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
}

void TWinControl::RemoveControl(TControl* control) {
  std::erase(controls_, control);
  UpdateTabChain();
}

void TWinControl::ParentPropertiesChanged() {
  // This control takes its new values first, because the children read theirs from it; the call
  // then goes on down the tree.
  TControl::ParentPropertiesChanged();
  for (TControl* control : controls_) control->ParentPropertiesChanged();
}

void TWinControl::SetTabOrder(int order) {
  tab_order_ = order;
  if (Widget()) Widget()->setFocusPolicy(Qt::StrongFocus);
  // Without a parent the order is only stored, and it counts the next time a parent rebuilds its
  // chain.
  if (Parent()) Parent()->UpdateTabChain();
}

void TWinControl::UpdateTabChain() {
  std::vector<TWinControl*> chain;
  for (TControl* control : controls_)
    if (auto* win = dynamic_cast<TWinControl*>(control); win && win->tab_order_ >= 0)
      chain.push_back(win);
  // Orders 2, 0, -1, 1 give the chain 0, 1, 2, with the -1 left out. Controls of equal order keep
  // the sequence in which they were inserted.
  std::stable_sort(chain.begin(), chain.end(),
                   [](auto* a, auto* b) { return a->tab_order_ < b->tab_order_; });
  // Re-parenting puts a widget at the end of the focus chain; done in tab order, it leaves the
  // chain in tab order. (QWidget::setTabOrder does not reorder siblings reliably in Qt 6.4.)
  for (TWinControl* control : chain) {
    QWidget* widget = control->Widget();
    if (!widget || !Widget()) continue;
    const Qt::FocusPolicy policy = widget->focusPolicy();
    widget->setParent(nullptr);
    widget->setParent(Widget());
    widget->setFocusPolicy(policy);
    // Taking the widget out and back hides it, so place and visibility are set again from what the
    // control has stored.
    widget->setGeometry(control->Left(), control->Top(), control->Width(), control->Height());
    widget->setVisible(control->Visible());
  }
}

// ---- TButton

TButton::TButton(TComponent* owner) : TWinControl(owner) {
  auto* button = new QPushButton;
  button->setFocusPolicy(Qt::StrongFocus);
  // The guard keeps a handler's exception from unwinding through Qt's event code.
  QObject::connect(button, &QPushButton::clicked,
                   [this] { GuardedCall(this, [this] { Click(); }); });
  SetWidget(button);
}

void TButton::SetCaption(const std::string& caption) {
  TControl::SetCaption(caption);
  static_cast<QPushButton*>(Widget())->setText(QString::fromStdString(caption));
}

void TButton::SetFont(const TFont& font) {
  TControl::SetFont(font);
  Widget()->setFont(ToQFont(font));
  // A QFont carries no colour, so the text colour has to go in through the palette.
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::ButtonText, ToQColor(font.Color));
  Widget()->setPalette(palette);
}

// ---- TForm

TForm::TForm(TComponent* owner) : TWinControl(owner) {
  // Runs before the widget exists, which SetColor allows for. It also ends the following of a
  // parent's colour.
  SetColor(clBtnFace);
  canvas_.SetSurface(MakeImageSurface(0, 0, Color()));
  *canvas_.Font() = Font();
  canvas_.Brush()->Color = Color();
  auto* widget = new FormWidget(this, &canvas_);
  canvas_.GetSurface()->changed = [widget](const QRect& area) { widget->update(area); };
  SetWidget(widget);
}

TForm::~TForm() {
  // Done first, so that MainForm() no longer returns this form while its controls are being
  // destroyed.
  if (Application) Application->FormDestroyed(this);
  // The controls go first, while the window they live in still exists.
  DestroyComponents();
  static_cast<FormWidget*>(Widget())->Detach();
}

void TForm::SetBounds(int left, int top, int width, int height) {
  // Read before the base call overwrites them; they decide below whether OnResize runs.
  const int old_width = Width(), old_height = Height();
  TControl::SetBounds(left, top, width, height);
  if (QWidget* widget = Widget()) {
    // For a window, setGeometry places the area inside the frame while move places the frame
    // itself, so this puts the frame's corner at Left and Top.
    widget->move(Left(), Top());
    if (widget->width() != Width() || widget->height() != Height())
      widget->resize(Width(), Height());
  }
  if (canvas_.GetSurface()) ResizeImageSurface(*canvas_.GetSurface(), Width(), Height(), Color());
  // Comes after the canvas is resized, so the handler can draw on the new size. A mere move does
  // not raise it, and a handler that sets the same size again does not recurse.
  if ((Width() != old_width || Height() != old_height) && OnResize)
    GuardedCall(this, [this] { OnResize(this); });
}

void TForm::SetCaption(const std::string& caption) {
  TControl::SetCaption(caption);
  Widget()->setWindowTitle(QString::fromStdString(caption));
}

void TForm::SetColor(TColor color) {
  TControl::SetColor(color);
  canvas_.Brush()->Color = color;
  // A new colour is a new background: the window is erased to it, as a repaint would.
  if (canvas_.GetSurface()) {
    canvas_.GetSurface()->image.fill(ToQColor(color));
    if (Widget()) Widget()->update();
  }
  // The base SetColor changes this control only, so the children that follow the form are told
  // here.
  for (int i = 0; i < ControlCount(); ++i) Controls(i)->ParentPropertiesChanged();
}

void TForm::SetFont(const TFont& font) {
  TControl::SetFont(font);
  *canvas_.Font() = font;
  for (int i = 0; i < ControlCount(); ++i) Controls(i)->ParentPropertiesChanged();
}

void TForm::Refresh() {
  // Wipes what was drawn on the canvas for good; whoever calls this has to draw it again.
  canvas_.GetSurface()->image.fill(ToQColor(Color()));
  if (Widget()->isVisible())
    Widget()->repaint();
  else
    Widget()->update();
}

void TForm::Show() {
  Widget()->move(Left(), Top());
  Widget()->show();
}

void TForm::Close() {
  // Closing only hides the window; the form object lives on until its owner frees it.
  Widget()->close();
}

bool TForm::SaveScreenshot(const std::string& path) {
  return Widget()->grab().save(QString::fromStdString(path), "PNG");
}

std::string TForm::ScreenshotPng() {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !Widget()->grab().save(&buffer, "PNG")) return {};
  // The length is passed along because PNG data contains zero bytes, at which a plain C string
  // would end.
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Reached through FreeObject, while the controls still exist and the handler can use them. A plain
// delete does not come through here.
void TForm::BeforeDestruction() {
  if (OnDestroy) GuardedCall(this, [this] { OnDestroy(this); });
}

void TForm::DoCreate() {
  // Runs once the constructor is done, so an exception in the handler is displayed and the form
  // stays.
  if (OnCreate) GuardedCall(this, [this] { OnCreate(this); });
}
