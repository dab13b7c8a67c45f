#pragma once
// What a still image's file holds beyond its first picture, read from the file itself.
#include <string>

namespace cardlib {

// Whether the image at `location` (a path or a file:// URI) is an animated GIF: one with more
// than one picture, which plays instead of repeating its first.
bool IsAnimatedImage(const std::string& location);

}  // namespace cardlib
