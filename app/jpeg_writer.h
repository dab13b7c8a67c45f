#pragma once
// Pictures for the web view, compressed as JPEG in memory with libjpeg.
#include <cstdint>
#include <string>
#include <vector>

// `rgb`: width * height pixels of three bytes, row after row from the top. Empty when the
// picture is empty.
std::string EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, int quality);
