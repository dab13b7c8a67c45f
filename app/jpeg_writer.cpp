/*
 * Compresses an RGB picture to JPEG in memory, one row at a time, and returns the bytes as a
 * string.
 */
#include "app/jpeg_writer.h"

#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>  // needs <cstdio> first
// clang-format on

std::string EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, int quality) {
  // The cast comes first so the product is a std::size_t: 30000 by 30000 pixels need 2,700,000,000
  // bytes, too many for a 32-bit int.
  if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3)
    return {};
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // only misuse can fail here, and misuse exits
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Picks its defaults from in_color_space, so that must be set before.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{info.next_scanline} * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // libjpeg allocated `out` with malloc, so it is copied and then freed here.
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return jpeg;
}
