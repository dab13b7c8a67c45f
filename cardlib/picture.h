#pragma once
// One picture read from a file into a frame: what its first bytes say it is, decoding it (JPEG
// and PNG here, with libjpeg and libpng, so that CMYK photos and files cut short still show what
// they hold), a row at a time, keeping only the pixels the frame takes, turned as its EXIF
// orientation says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cardlib/failure.h"
#include "cardlib/frame.h"
#include "cardlib/frame_convert.h"

namespace cardlib {

enum class PictureType { kNone, kJpeg, kPng, kGif, kBmp, kTiff, kWebp, kPnm };

// What the first bytes of a file are the signature of; kNone for anything that is no picture.
PictureType SniffPicture(const std::uint8_t* bytes, std::size_t size);
// The same for a regular file's first bytes; kNone when it cannot be read or is no regular file
// (a FIFO is never read here: that would take its data).
PictureType SniffPictureFile(const std::string& path);

struct Picture {
  FramePtr frame;  // BGRx, upright, the pixels the settings it was read for take

  std::string warning;  // set when only part of the file could be decoded
};

// Decodes a JPEG or PNG file, keeping the pixels `settings` take. False, with the reason naming
// the file, when nothing of it decodes.
bool ReadJpegOrPng(const std::string& path, PictureType type, const ConvertSettings& settings,
                   Picture* picture, Failure* error);

}  // namespace cardlib
