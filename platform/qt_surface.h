#pragma once
// The Qt side of a canvas: an image that keeps what was drawn, or a paint in progress.
// Private to the platform layer.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <functional>
#include <utility>

#include "platform/graphics.h"

struct TCanvas::Surface {
  QImage image;                                    // used when no paint is in progress
  QPainter* painter = nullptr;                     // set while a control paints itself
  std::function<void(const QRect& area)> changed;  // the image was drawn on: have that shown
};

QColor ToQColor(TColor color);

// Blits `source` of the image to `at`, in bands of fewer than a hundred rows: Qt hands a taller
// blit to its thread pool, and for a frame-sized picture waking those threads costs more than
// the copy they share.
void BlitInBands(QPainter& painter, QPoint at, const QImage& image, const QRect& source);
QFont ToQFont(const TFont& font);

// Runs f with a painter on the canvas's surface; nothing when there is none. f returns the area
// it drew on, so that only that much of an image surface is shown again. `reach` holds every
// pixel f may touch: with the canvas clipped elsewhere, f is not run at all.
template <class F>
void PaintOn(TCanvas& canvas, const QRect& reach, F&& f) {
  TCanvas::Surface* surface = canvas.GetSurface();
  if (!surface) return;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  const bool clipped = canvas.GetClip(x1, y1, x2, y2);
  const QRect clip(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
  if (clipped && !clip.intersects(reach)) return;
  if (surface->painter) {
    surface->painter->save();
    if (clipped) surface->painter->setClipRect(clip, Qt::IntersectClip);
    f(*surface->painter);
    surface->painter->restore();
    return;
  }
  if (surface->image.isNull()) return;
  QRect area;
  {
    QPainter painter(&surface->image);
    if (clipped) painter.setClipRect(clip);
    area = f(painter);
  }
  if (clipped) area &= clip;
  if (surface->changed) surface->changed(area);
}

// The same for drawing that may reach anywhere (never skipped for a clip).
template <class F>
void PaintOn(TCanvas& canvas, F&& f) {
  PaintOn(canvas, QRect(QPoint(-(1 << 30), -(1 << 30)), QPoint(1 << 30, 1 << 30)),
          std::forward<F>(f));
}

// A surface backed by an image of the given size, filled with a colour.
std::shared_ptr<TCanvas::Surface> MakeImageSurface(int width, int height, TColor fill);
// Resizes an image surface, keeping what it holds and filling new area with the colour.
void ResizeImageSurface(TCanvas::Surface& surface, int width, int height, TColor fill);
