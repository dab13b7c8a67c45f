#include "platform/graphics.h"

#include <QFontMetrics>
#include <algorithm>
#include <cstdlib>

#include "platform/qt_surface.h"

std::uint32_t ColorToRGB(TColor color) {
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
  result.setPixelSize(std::max(1, std::abs(font.Height)));
  result.setBold(font.Style.Contains(fsBold));
  result.setItalic(font.Style.Contains(fsItalic));
  result.setUnderline(font.Style.Contains(fsUnderline));
  result.setStrikeOut(font.Style.Contains(fsStrikeOut));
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
  for (int top = source.top(); top <= source.bottom(); top += kBandRows) {
    const QRect band(source.left(), top, source.width(),
                     std::min(kBandRows, source.bottom() + 1 - top));
    painter.drawImage(at + QPoint(0, top - source.top()), image, band);
  }
}

void ResizeImageSurface(TCanvas::Surface& surface, int width, int height, TColor fill) {
  width = std::max(0, width);
  height = std::max(0, height);
  if (surface.image.width() == width && surface.image.height() == height) return;
  QImage resized(width, height, QImage::Format_RGB32);
  resized.fill(ToQColor(fill));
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
  PaintOn(*this, [&](QPainter& p) {
    p.setPen(ToQPen(pen_));
    p.drawLine(from, to);
    const int margin = std::max(pen_.Width, 1) + 1;
    return QRect(from, to).normalized().adjusted(-margin, -margin, margin, margin);
  });
  pen_x_ = x;
  pen_y_ = y;
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  const QString qtext = QString::fromStdString(text);
  PaintOn(*this, [&](QPainter& p) {
    p.setFont(ToQFont(font_));
    const QFontMetrics metrics(p.font());
    const QRect box(x, y, metrics.horizontalAdvance(qtext), metrics.height());
    if (brush_.Style == bsSolid) p.fillRect(box, ToQColor(brush_.Color));
    p.setPen(ToQColor(font_.Color));
    QRect drawn;
    p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, qtext, &drawn);
    return box.united(drawn).adjusted(-1, -1, 1, 1);
  });
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  PaintOn(*this, [&](QPainter& p) {
    p.setPen(ToQPen(pen_));
    if (brush_.Style == bsSolid)
      p.setBrush(ToQColor(brush_.Color));
    else
      p.setBrush(Qt::NoBrush);
    const QRect rect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
    p.drawRect(rect);
    const int margin = std::max(pen_.Width, 1) + 1;
    return rect.normalized().adjusted(-margin, -margin, margin, margin);
  });
}

void TCanvas::FillRect(int x1, int y1, int x2, int y2) {
  PaintOn(*this, [&](QPainter& p) {
    const QRect rect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
    if (brush_.Style != bsSolid) return QRect();
    p.fillRect(rect, ToQColor(brush_.Color));
    return rect.normalized();
  });
}

int TCanvas::TextWidth(const std::string& text) {
  return QFontMetrics(ToQFont(font_)).horizontalAdvance(QString::fromStdString(text));
}

int TCanvas::TextHeight(const std::string&) {
  return QFontMetrics(ToQFont(font_)).height();
}

TColor TCanvas::Pixel(int x, int y) const {
  if (!surface_ || surface_->painter || surface_->image.isNull()) return -1;
  if (!surface_->image.rect().contains(x, y)) return -1;
  const QRgb rgb = surface_->image.pixel(x, y);
  return static_cast<TColor>(qRed(rgb) | (qGreen(rgb) << 8) | (qBlue(rgb) << 16));
}

TBitmap::TBitmap() {
  canvas_.SetSurface(MakeImageSurface(0, 0, clWhite));
}
TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  ResizeImageSurface(*canvas_.GetSurface(), width_, height_, clWhite);
}

bool TBitmap::SaveToFile(const std::string& path) const {
  return canvas_.GetSurface()->image.save(QString::fromStdString(path), "PNG");
}
