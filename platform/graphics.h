#pragma once
// Colours, pens, brushes, fonts and the canvas every control and bitmap draws with.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/set.h"

// Colours in COLORREF layout: red in bits 0-7, green 8-15, blue 16-23. A value with the top byte
// 0xFF names a system colour, resolved when drawn.
using TColor = std::int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clGreen = 0x008000;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);
// The plain RGB value of a colour (system colours resolved).
std::uint32_t ColorToRGB(TColor color);

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear };
enum TBrushStyle { bsSolid, bsClear };
enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TSet<TFontStyle>;
enum TFontCharset { DEFAULT_CHARSET = 1, ANSI_CHARSET = 0 };

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
  TPenStyle Style = psSolid;
};

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;  // negative: character height in pixels
  TColor Color = clWindowText;
  TFontStyles Style;
  int Charset = DEFAULT_CHARSET;
};

class TCanvas;
using HDC = TCanvas*;

// Draws with the pen, the brush and the font onto a surface: a control's own picture while it
// paints, or an image that keeps what was drawn (paint boxes, forms, bitmaps).
class TCanvas {
 public:
  struct Surface;  // where the drawing goes; defined by the platform's Qt side

  TCanvas();
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TPen* Pen() { return &pen_; }
  TBrush* Brush() { return &brush_; }
  TFont* Font() { return &font_; }

  void MoveTo(int x, int y);
  void LineTo(int x, int y);
  void TextOut(int x, int y, const std::string& text);
  void Rectangle(int x1, int y1, int x2, int y2);
  void FillRect(int x1, int y1, int x2, int y2);  // with the brush, no outline
  int TextWidth(const std::string& text);
  int TextHeight(const std::string& text);
  // What the surface holds at (x, y) as a plain RGB colour; -1 outside it or with no surface.
  TColor Pixel(int x, int y) const;
  // The top-left width x height pixels as RGB bytes, rows from the top (black where the surface
  // has none); false with no surface or while it is being painted.
  bool CopyRgb(int width, int height, std::vector<std::uint8_t>& rgb) const;
  // Holds every drawing to the pixels x1 <= x < x2, y1 <= y < y2 until ClearClip. Inside, text,
  // fills, outlines, one-pixel lines and wide lines along an axis come out exactly as without
  // the clip (a wide slanted line may differ at its edge); a drawing wholly outside costs next
  // to nothing. For redrawing a picture over one small place.
  void ClipTo(int x1, int y1, int x2, int y2);
  void ClearClip() { clipped_ = false; }
  // The clip ClipTo set; false when drawing is not clipped.
  bool GetClip(int& x1, int& y1, int& x2, int& y2) const;

  HDC Handle() { return this; }
  Surface* GetSurface() const { return surface_.get(); }
  void SetSurface(std::shared_ptr<Surface> surface) { surface_ = std::move(surface); }

 private:
  TPen pen_;
  TBrush brush_;
  TFont font_;
  int pen_x_ = 0;
  int pen_y_ = 0;
  bool clipped_ = false;
  int clip_x1_ = 0, clip_y1_ = 0, clip_x2_ = 0, clip_y2_ = 0;
  std::shared_ptr<Surface> surface_;
};

// An image in memory with a canvas of its own.
class TBitmap : public TObject {
 public:
  TBitmap();
  ~TBitmap() override;
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int width) { SetSize(width, height_); }
  void SetHeight(int height) { SetSize(width_, height); }
  void SetSize(int width, int height);
  TCanvas* Canvas() { return &canvas_; }
  // Writes the bitmap as a PNG file; false when it cannot.
  bool SaveToFile(const std::string& path) const;

 private:
  int width_ = 0;
  int height_ = 0;
  TCanvas canvas_;
};
