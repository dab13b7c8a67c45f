#pragma once
// What a file holds, read from the file itself: its content decides whether it is a still, an
// animation or a video, whatever its name says.
#include <string>
#include <vector>

#include "cardlib/source_text.h"

namespace cardlib {

// The path of a location (a path, or a file:// URI); empty for any other URI.
std::string LocalPath(const std::string& location);

// Gives a still, a video file or a file:// URI the kind its content says: a picture's signature
// makes it a still (an animated GIF an animation) under any name, anything else a video file.
// A file that cannot be read, and anything that is no regular file, keeps its kind.
void DecideKindByContent(SourceChoice* choice);

// A GIF's delay after each of its pictures, in hundredths of a second; empty for no GIF.
std::vector<int> GifDelays(const std::string& location);

}  // namespace cardlib
