#pragma once
// The Qt side of a canvas: an image that keeps what was drawn, or a paint in progress.
// Private to the platform layer.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <functional>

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
// it drew on, so that only that much of an image surface is shown again.
template <class F>
void PaintOn(TCanvas& canvas, F&& f) {
  TCanvas::Surface* surface = canvas.GetSurface();
  if (!surface) return;
  if (surface->painter) {
    surface->painter->save();
    f(*surface->painter);
    surface->painter->restore();
    return;
  }
  if (surface->image.isNull()) return;
  QRect area;
  {
    QPainter painter(&surface->image);
    area = f(painter);
  }
  if (surface->changed) surface->changed(area);
}

// A surface backed by an image of the given size, filled with a colour.
std::shared_ptr<TCanvas::Surface> MakeImageSurface(int width, int height, TColor fill);
// Resizes an image surface, keeping what it holds and filling new area with the colour.
void ResizeImageSurface(TCanvas::Surface& surface, int width, int height, TColor fill);
