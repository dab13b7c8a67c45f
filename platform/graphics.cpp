/*
 * Turns colours, pens, fonts and drawing calls into Qt ones and manages in-memory pictures.
 * LineTo, TextOut, Rectangle and FillRect each work out the area their marks may reach and pass it
 * to PaintOn with a lambda, which draws and returns the rectangle it touched. Text drawing and
 * measuring share one small cache of measured texts. Pixel and CopyRgb read the surface's image
 * directly, so they refuse while a painter is attached. A bitmap is a canvas over an image surface
 * of its own.
 */
#include "platform/graphics.h"

#include <QFontMetrics>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/qt_surface.h"

std::uint32_t ColorToRGB(TColor color) {
  // Only the low byte picks a system colour: clBtnFace, 0xFF00000F, has 0x0F and gives 0xF0F0F0;
  // an index not listed gives black.
  if ((static_cast<std::uint32_t>(color) & 0xFF000000u) == 0xFF000000u) {
    switch (color & 0xFF) {
      case 0x08:  // window text
        return 0x000000;
      case 0x0F:  // button face
        return 0xF0F0F0;
      default:
        return 0x000000;
    }
  }
  return static_cast<std::uint32_t>(color) & 0xFFFFFFu;
}

QColor ToQColor(TColor color) {
  const std::uint32_t rgb = ColorToRGB(color);
  return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

QFont ToQFont(const TFont& font) {
  QFont result(QString::fromStdString(font.Name));
  // The default Height of -11 becomes 11 pixels; the floor of 1 is needed because Qt rejects a
  // pixel size of zero.
  result.setPixelSize(std::max(1, std::abs(font.Height)));
  result.setBold(font.Style.Contains(fsBold));
  result.setItalic(font.Style.Contains(fsItalic));
  result.setUnderline(font.Style.Contains(fsUnderline));
  result.setStrikeOut(font.Style.Contains(fsStrikeOut));
  // Comes after setBold because both set the weight and the later call wins.
  if (font.Name.find("Black") != std::string::npos) result.setWeight(QFont::Black);
  return result;
}

std::shared_ptr<TCanvas::Surface> MakeImageSurface(int width, int height, TColor fill) {
  auto surface = std::make_shared<TCanvas::Surface>();
  ResizeImageSurface(*surface, width, height, fill);
  return surface;
}

void BlitInBands(QPainter& painter, QPoint at, const QImage& image, const QRect& source) {
  constexpr int kBandRows = 64;
  // bottom() is the last row itself, hence the + 1 below: 150 rows from 0 go out as bands of 64,
  // 64 and 22.
  for (int top = source.top(); top <= source.bottom(); top += kBandRows) {
    const QRect band(source.left(), top, source.width(),
                     std::min(kBandRows, source.bottom() + 1 - top));
    painter.drawImage(at + QPoint(0, top - source.top()), image, band);
  }
}

void ResizeImageSurface(TCanvas::Surface& surface, int width, int height, TColor fill) {
  width = std::max(0, width);
  height = std::max(0, height);
  // At an unchanged size the picture stays as it is and the fill is not applied.
  if (surface.image.width() == width && surface.image.height() == height) return;
  QImage resized(width, height, QImage::Format_RGB32);
  resized.fill(ToQColor(fill));
  // The old picture keeps its top-left place: shrinking crops it, growing leaves the fill around
  // it. A painter cannot start on an empty image, hence the size checks.
  if (!surface.image.isNull() && width > 0 && height > 0) {
    QPainter painter(&resized);
    painter.drawImage(0, 0, surface.image);
  }
  surface.image = std::move(resized);
}

namespace {
QPen ToQPen(const TPen& pen) {
  if (pen.Style == psClear) return QPen(Qt::NoPen);
  QPen result(ToQColor(pen.Color));
  result.setWidth(pen.Width <= 1 ? 0 : pen.Width);  // 0: cosmetic one-pixel line
  switch (pen.Style) {
    case psDash:
      result.setStyle(Qt::DashLine);
      break;
    case psDot:
      result.setStyle(Qt::DotLine);
      break;
    case psDashDot:
      result.setStyle(Qt::DashDotLine);
      break;
    case psDashDotDot:
      result.setStyle(Qt::DashDotDotLine);
      break;
    default:
      break;
  }
  return result;
}
}  // namespace

TCanvas::TCanvas() {
  font_.Color = clBlack;
}
TCanvas::~TCanvas() = default;

void TCanvas::MoveTo(int x, int y) {
  pen_x_ = x;
  pen_y_ = y;
}

void TCanvas::LineTo(int x, int y) {
  const QPoint from(pen_x_, pen_y_);
  const QPoint to(x, y);
  // Room for the pen's thickness around the line: width 1 gives 2 pixels on each side, width 5
  // gives 6.
  const int margin = std::max(pen_.Width, 1) + 1;
  const QRect reach = QRect(from, to).normalized().adjusted(-margin, -margin, margin, margin);
  PaintOn(*this, reach, [&](QPainter& p) {
    p.setPen(ToQPen(pen_));
    p.drawLine(from, to);
    return reach;
  });
  pen_x_ = x;
  pen_y_ = y;
}

namespace {

// A text in a font, measured. The chart's labels and the count are drawn with the same text and
// font frame after frame; looking the font up and shaping the text each time cost more than the
// frame's analysis.
struct Measured {
  std::string name;
  int height = 0;
  bool bold = false, italic = false, underline = false, strike_out = false;
  std::string text;
  QFont font;
  int width = 0, line_height = 0;
  bool valid = false;
};

const Measured& Measure(const TFont& font, const std::string& text) {
  constexpr std::size_t kKept = 8;
  static std::array<Measured, kKept> kept;  // the main thread's only: all drawing happens there
  static std::size_t next = 0;
  const bool bold = font.Style.Contains(fsBold), italic = font.Style.Contains(fsItalic),
             underline = font.Style.Contains(fsUnderline),
             strike_out = font.Style.Contains(fsStrikeOut);
  // Everything that affects the measurements is compared. The font's colour is left out, since
  // TextOut sets it when drawing.
  for (const Measured& m : kept)
    if (m.valid && m.height == font.Height && m.bold == bold && m.italic == italic &&
        m.underline == underline && m.strike_out == strike_out && m.name == font.Name &&
        m.text == text)
      return m;
  // Slots are reused in turn, so the ninth new text replaces the first. The returned reference
  // therefore holds only until its slot is refilled; use it before measuring more texts.
  Measured& m = kept[next++ % kKept];
  m = {font.Name, font.Height,   bold, italic, underline, strike_out,
       text,      ToQFont(font), 0,    0,      true};
  const QFontMetrics metrics(m.font);
  m.width = metrics.horizontalAdvance(QString::fromStdString(text));
  m.line_height = metrics.height();
  return m;
}

}  // namespace

void TCanvas::TextOut(int x, int y, const std::string& text) {
  const Measured& measured = Measure(font_, text);
  const QRect box(x, y, measured.width, measured.line_height);
  // Glyphs may stand out of their box a little (overhangs, italics); never by a line's height.
  const int overhang = std::max(measured.line_height, 1);
  PaintOn(*this, box.adjusted(-overhang, -overhang, overhang, overhang), [&](QPainter& p) {
    p.setFont(measured.font);
    if (brush_.Style == bsSolid) p.fillRect(box, ToQColor(brush_.Color));
    p.setPen(ToQColor(font_.Color));
    QRect drawn;
    p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, QString::fromStdString(text),
               &drawn);
    // The box counts even where no glyph falls, as its background may have been filled; the extra
    // pixel covers smoothed glyph edges.
    return box.united(drawn).adjusted(-1, -1, 1, 1);
  });
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  const QRect rect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
  const int margin = std::max(pen_.Width, 1) + 1;
  const QRect reach = rect.normalized().adjusted(-margin, -margin, margin, margin);
  PaintOn(*this, reach, [&](QPainter& p) {
    p.setPen(ToQPen(pen_));
    if (brush_.Style == bsSolid)
      p.setBrush(ToQColor(brush_.Color));
    else
      p.setBrush(Qt::NoBrush);
    p.drawRect(rect);
    return reach;
  });
}

void TCanvas::FillRect(int x1, int y1, int x2, int y2) {
  // QRect corners are inclusive, so x2 and y2 stay outside: from 0 to 10 fills pixels 0 to 9.
  const QRect rect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
  PaintOn(*this, rect.normalized(), [&](QPainter& p) {
    if (brush_.Style != bsSolid) return QRect();
    p.fillRect(rect, ToQColor(brush_.Color));
    return rect.normalized();
  });
}

void TCanvas::ClipTo(int x1, int y1, int x2, int y2) {
  clipped_ = true;
  clip_x1_ = x1;
  clip_y1_ = y1;
  clip_x2_ = x2;
  clip_y2_ = y2;
}

bool TCanvas::GetClip(int& x1, int& y1, int& x2, int& y2) const {
  // The four outputs are left untouched when there is no clip.
  if (!clipped_) return false;
  x1 = clip_x1_;
  y1 = clip_y1_;
  x2 = clip_x2_;
  y2 = clip_y2_;
  return true;
}

int TCanvas::TextWidth(const std::string& text) {
  return Measure(font_, text).width;
}

int TCanvas::TextHeight(const std::string& text) {
  return Measure(font_, text).line_height;
}

TColor TCanvas::Pixel(int x, int y) const {
  if (!surface_ || surface_->painter || surface_->image.isNull()) return -1;
  if (!surface_->image.rect().contains(x, y)) return -1;
  const QRgb rgb = surface_->image.pixel(x, y);
  // QRgb holds red in its high colour byte, TColor in its lowest: pure red 0xFFFF0000 becomes
  // 0x0000FF. Results never go negative, so -1 stays distinct.
  return static_cast<TColor>(qRed(rgb) | (qGreen(rgb) << 8) | (qBlue(rgb) << 16));
}

bool TCanvas::CopyRgb(int width, int height, std::vector<std::uint8_t>& rgb) const {
  if (!surface_ || surface_->painter || surface_->image.isNull() || width <= 0 || height <= 0)
    return false;
  // Zeroing first makes whatever lies beyond the image black.
  rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  // Qt's own conversion to 24 bits costs milliseconds for a small picture: the rows are read here.
  const QImage& image = surface_->image;
  // The loop reads pixels as 32-bit words, so other formats are converted first; converted stays
  // null when no conversion was needed.
  const QImage converted = image.format() == QImage::Format_RGB32
                               ? QImage()
                               : image.convertToFormat(QImage::Format_RGB32);
  const QImage& source = converted.isNull() ? image : converted;
  const int rows = std::min(height, source.height());
  const int columns = std::min(width, source.width());
  for (int y = 0; y < rows; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    // Rows are spaced by the requested width, not the copied one: asking for 100 columns of an
    // 80-wide image starts row 1 at byte 300 and leaves 60 black bytes per row.
    std::uint8_t* out = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < columns; ++x) {
      *out++ = static_cast<std::uint8_t>(qRed(in[x]));
      *out++ = static_cast<std::uint8_t>(qGreen(in[x]));
      *out++ = static_cast<std::uint8_t>(qBlue(in[x]));
    }
  }
  return true;
}

TBitmap::TBitmap() {
  // Gives the canvas a surface from the start, which SetSize and SaveToFile dereference unchecked.
  canvas_.SetSurface(MakeImageSurface(0, 0, clWhite));
}
TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int width, int height) {
  // The sizes are kept apart from the image, which is empty while either is zero: SetWidth(100)
  // and then SetHeight(50) on a new bitmap still gives 100 x 50.
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  ResizeImageSurface(*canvas_.GetSurface(), width_, height_, clWhite);
}

bool TBitmap::SaveToFile(const std::string& path) const {
  return canvas_.GetSurface()->image.save(QString::fromStdString(path), "PNG");
}
