#pragma once
// Controls: graphic controls that paint themselves, buttons, labels, paint boxes and forms.
#include <memory>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/graphics.h"
#include "platform/set.h"

class QWidget;

enum TControlStyleFlag { csOpaque, csCaptureMouse, csClickEvents };
using TControlStyle = TSet<TControlStyleFlag>;
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TWinControl;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int value) { SetBounds(value, top_, width_, height_); }
  void SetTop(int value) { SetBounds(left_, value, width_, height_); }
  void SetWidth(int value) { SetBounds(left_, top_, value, height_); }
  void SetHeight(int value) { SetBounds(left_, top_, width_, value); }
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  TAlign Align() const { return align_; }
  void SetAlign(TAlign align) { align_ = align; }

  const TControlStyle& ControlStyle() const { return control_style_; }
  void IncludeControlStyle(TControlStyleFlag flag);

  const std::string& Caption() const { return caption_; }
  virtual void SetCaption(const std::string& caption);
  const TFont& Font() const { return font_; }
  virtual void SetFont(const TFont& font);
  TColor Color() const { return color_; }
  virtual void SetColor(TColor color);
  bool ParentColor() const { return parent_color_; }
  void SetParentColor(bool value);
  bool ParentFont() const { return parent_font_; }
  void SetParentFont(bool value);

  // Asks for a repaint when the event loop next runs; Update paints what is asked for now.
  void Invalidate();
  void Update();
  void Repaint();
  virtual void Refresh() { Repaint(); }

  TNotifyEvent OnClick;

  // The parent's colour or font changed: take them where this control follows its parent.
  virtual void ParentPropertiesChanged();

  // The Qt widget behind the control (for the platform and for tests).
  QWidget* Widget() const { return widget_; }

 protected:
  // The control's widget; the control deletes it. Set once, by the constructor of the subclass.
  void SetWidget(QWidget* widget);
  void Click();

 private:
  friend class TWinControl;
  TWinControl* parent_ = nullptr;
  QWidget* widget_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  TAlign align_ = alNone;
  TControlStyle control_style_;
  std::string caption_;
  TFont font_;
  TColor color_ = clBtnFace;
  bool parent_color_ = true;
  bool parent_font_ = true;
};

// A control without a window of its own that paints itself with Paint on its Canvas.
class TGraphicControl : public TControl {
 public:
  explicit TGraphicControl(TComponent* owner);
  ~TGraphicControl() override;
  // Draws on the control while it paints; outside Paint it draws nowhere.
  TCanvas* Canvas() { return &canvas_; }
  virtual void Paint() {}

  // Called by the platform's widget for each paint.
  void PaintWith(void* painter);

 private:
  TCanvas canvas_;
};

// A surface for drawing on; it keeps what was drawn until it is drawn over.
class TPaintBox : public TGraphicControl {
 public:
  explicit TPaintBox(TComponent* owner);
  TCanvas* Canvas() { return &store_; }
  void SetBounds(int left, int top, int width, int height) override;
  void Paint() override;
  void Clear();

 private:
  TCanvas store_;
};

class TLabel : public TGraphicControl {
 public:
  explicit TLabel(TComponent* owner);
  void SetCaption(const std::string& caption) override;
  void SetFont(const TFont& font) override;
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool value);
  void Paint() override;

 private:
  void AdjustSize();
  bool auto_size_ = true;
};

// A control with a window of its own that holds other controls.
class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int order);
  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_.at(index); }

 public:
  void ParentPropertiesChanged() override;

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  void UpdateTabChain();
  std::vector<TControl*> controls_;
  int tab_order_ = -1;
};

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* owner);
  void SetCaption(const std::string& caption) override;
  void SetFont(const TFont& font) override;
  // As if the operator clicked it.
  void Click() { TControl::Click(); }
};

class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // The form's own canvas: what is drawn stays visible across repaints until Refresh.
  TCanvas* Canvas() { return &canvas_; }
  void SetBounds(int left, int top, int width, int height) override;
  void SetCaption(const std::string& caption) override;
  void SetColor(TColor color) override;
  void SetFont(const TFont& font) override;
  // Erases the form to its colour and repaints it and its controls at once.
  void Refresh() override;

  void Show();
  void Close();
  // Saves a PNG of the window as it stands, controls included; false when it cannot.
  bool SaveScreenshot(const std::string& path);
  // The same PNG's bytes; empty when the window cannot be grabbed.
  std::string ScreenshotPng();

  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;
  // The form's size changed (by the program or the window system); the canvas kept what fits.
  TNotifyEvent OnResize;

  void BeforeDestruction() override;
  // Runs OnCreate the way the application does after the constructor.
  void DoCreate();

 private:
  TCanvas canvas_;
};
