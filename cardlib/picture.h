#pragma once
// One picture read from a file into a frame: what its first bytes say it is, decoding it (JPEG
// and PNG here, with libjpeg and libpng, so that CMYK photos and files cut short still show what
// they hold), turning it as its EXIF orientation says and shrinking a big one once, as it is read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cardlib/failure.h"
#include "cardlib/frame.h"

namespace cardlib {

enum class PictureType { kNone, kJpeg, kPng, kGif, kBmp, kTiff, kWebp, kPnm };

// What the first bytes of a file are the signature of; kNone for anything that is no picture.
PictureType SniffPicture(const std::uint8_t* bytes, std::size_t size);
// The same for a regular file's first bytes; kNone when it cannot be read or is no regular file
// (a FIFO is never read here: that would take its data).
PictureType SniffPictureFile(const std::string& path);

// The size a picture of width x height is brought down to when it is read: the smallest of its
// shape that still covers the station's frame, or its own size when it is no larger.
void ShrunkSize(int width, int height, int* out_width, int* out_height);

struct Picture {
  FramePtr frame;       // BGRx, turned upright, no larger than ShrunkSize says
  std::string warning;  // set when only part of the file could be decoded
};

// Decodes a JPEG or PNG file. False, with the reason naming the file, when nothing of it decodes.
bool ReadJpegOrPng(const std::string& path, PictureType type, Picture* picture, Failure* error);

// Shrinks a BGRx frame to ShrunkSize (by averaging boxes of pixels); the frame itself when it is
// no larger than the station's frame.
FramePtr ShrinkFrame(const FramePtr& frame);

}  // namespace cardlib
