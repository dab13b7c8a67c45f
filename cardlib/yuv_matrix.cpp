#include "cardlib/yuv_matrix.h"

#include <atomic>
#include <cmath>

namespace cardlib {
namespace {

// 4 x 4 matrices in double, multiplied in the same order and with the same sums as the
// converter's, so that the rounded coefficients agree to the last unit.
struct Matrix4 {
  double m[4][4];
};

Matrix4 Identity() {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
  return r;
}

// `b` = `a` * `b`.
void MultiplyInto(const Matrix4& a, Matrix4* b) {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double x = 0;
      for (int k = 0; k < 4; ++k) x += a.m[i][k] * b->m[k][j];
      r.m[i][j] = x;
    }
  *b = r;
}

void Offset(Matrix4* m, double a1, double a2, double a3) {
  Matrix4 a = Identity();
  a.m[0][3] = a1;
  a.m[1][3] = a2;
  a.m[2][3] = a3;
  MultiplyInto(a, m);
}

void Scale(Matrix4* m, double a1, double a2, double a3) {
  Matrix4 a = Identity();
  a.m[0][0] = a1;
  a.m[1][1] = a2;
  a.m[2][2] = a3;
  MultiplyInto(a, m);
}

void YCbCrToRgb(Matrix4* m, double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  const Matrix4 k = {{
      {1., 0., 2 * (1 - kr), 0.},
      {1., -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg, 0.},
      {1., 2 * (1 - kb), 0., 0.},
      {0., 0., 0., 1.},
  }};
  MultiplyInto(k, m);
}

std::atomic<int> matrix_bias{0};

}  // namespace

void SetMatrixBiasForTest(int bias) {
  matrix_bias = bias;
}

bool SampledFormat(const GstVideoInfo& info) {
  if (GST_VIDEO_INFO_IS_INTERLACED(&info)) return false;
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_NV21:
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY:
    case GST_VIDEO_FORMAT_YVYU:
    case GST_VIDEO_FORMAT_Y42B:
    case GST_VIDEO_FORMAT_Y444:
      return true;
    default:
      return false;
  }
}

bool YuvMatrixFor(const GstVideoInfo& info, YuvMatrix* matrix) {
  if (!SampledFormat(info)) return false;

  // Samples to the unit range: the offsets and scales of the range, the scales as float.
  Matrix4 m = Identity();
  gint offset[4], scale[4];
  gst_video_color_range_offsets(info.colorimetry.range,
                                gst_video_format_get_info(GST_VIDEO_FORMAT_AYUV), offset, scale);
  Offset(&m, -offset[0], -offset[1], -offset[2]);
  Scale(&m, 1 / static_cast<float>(scale[0]), 1 / static_cast<float>(scale[1]),
        1 / static_cast<float>(scale[2]));
  gdouble kr = 0, kb = 0;
  if (gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb)) YCbCrToRgb(&m, kr, kb);
  // To full-range 8-bit RGB, then to 8.8 fixed point.
  constexpr auto kFull = static_cast<float>(255);
  Scale(&m, kFull, kFull, kFull);
  constexpr auto kFixed = static_cast<float>(1 << 8);
  Scale(&m, kFixed, kFixed, kFixed);
  const auto at = [&](int i, int j) { return static_cast<std::int16_t>(std::rint(m.m[i][j])); };
  *matrix = {static_cast<std::int16_t>(at(0, 0) + matrix_bias), at(0, 2), at(2, 1), at(1, 1),
             at(1, 2)};
  return true;
}

bool YuvPlanesFor(const GstVideoInfo& info, void* const data[], YuvPlanes* planes,
                  const std::uint8_t** luma) {
  YuvPlanes p;
  if (!YuvMatrixFor(info, &p.matrix)) return false;
  const auto component = [&](int c) {
    return static_cast<const std::uint8_t*>(data[GST_VIDEO_INFO_COMP_PLANE(&info, c)]) +
           GST_VIDEO_INFO_COMP_POFFSET(&info, c);
  };
  *luma = component(GST_VIDEO_COMP_Y);
  p.luma_step = GST_VIDEO_INFO_COMP_PSTRIDE(&info, GST_VIDEO_COMP_Y);
  p.u = component(GST_VIDEO_COMP_U);
  p.v = component(GST_VIDEO_COMP_V);
  p.chroma_stride = GST_VIDEO_INFO_COMP_STRIDE(&info, GST_VIDEO_COMP_U);
  p.chroma_step = GST_VIDEO_INFO_COMP_PSTRIDE(&info, GST_VIDEO_COMP_U);
  p.h_shift = GST_VIDEO_FORMAT_INFO_W_SUB(info.finfo, GST_VIDEO_COMP_U);
  p.v_shift = GST_VIDEO_FORMAT_INFO_H_SUB(info.finfo, GST_VIDEO_COMP_U);
  p.width = GST_VIDEO_INFO_WIDTH(&info);
  p.height = GST_VIDEO_INFO_HEIGHT(&info);
  // I420 and YV12 have a path of their own into BGRx, which takes the block's chroma as it is;
  // the others are unpacked and their chroma upsampled before the matrix.
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
  p.fill = format == GST_VIDEO_FORMAT_I420 || format == GST_VIDEO_FORMAT_YV12 ? ChromaFill::kBlock
                                                                              : ChromaFill::kLinear;
  p.h_cosited = (info.chroma_site & GST_VIDEO_CHROMA_SITE_H_COSITED) != 0;
  p.v_cosited = (info.chroma_site & GST_VIDEO_CHROMA_SITE_V_COSITED) != 0;
  *planes = p;
  return true;
}

}  // namespace cardlib
