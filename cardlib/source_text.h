#pragma once
// What kind of video source a source text names. Pure text work: whether the source exists or can
// be decoded is found out when the pipeline is built.
#include <string>

#include "cardlib/failure.h"

namespace cardlib {

enum class SourceKind {
  kDevice,     // a V4L2 device node under /dev/
  kFile,       // a video file path, played at its own rate
  kUri,        // scheme://..., played at its own rate
  kStill,      // a single image, repeated
  kAnimation,  // an animated picture, each picture shown for its own delay, once
  kSequence,   // a path with one printf-style %d, one image per index
  kTest,       // test:PATTERN
};

struct SourceChoice {
  SourceKind kind = SourceKind::kDevice;
  // Device, file and still paths (or a URI for kUri and still images given as file:// URIs);
  // the printf-style pattern for a sequence; the pattern name for test sources.
  std::string location;
};

// Classifies `text`. Returns false, with the reason in `error`, when it names no source.
bool ParseSource(const std::string& text, SourceChoice* choice, Failure* error);

// Whether `text` is a URI (a scheme followed by "://").
bool LooksLikeUri(const std::string& text);

// Whether the file name ends in an extension of a still image format.
bool HasStillImageExtension(const std::string& path);

}  // namespace cardlib

namespace cardlib {

// The file name of image `index` of a sequence pattern that ParseSource accepted: its one
// %d (with optional 0 flag and width) replaced by the number, %% by a percent sign.
std::string FormatSequencePath(const std::string& pattern, int index);  // index >= 0

}  // namespace cardlib
