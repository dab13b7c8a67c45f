#pragma once
// GStreamer says which plug-in a source needs and lacks; this turns that into a reason line that
// names the format and, where known, the Debian package that brings the decoder.
#include <string>
#include <vector>

typedef struct _GstMessage GstMessage;
typedef struct _GError GError;

namespace cardlib {

struct MissingPlugin {
  std::string description;  // GStreamer's words, e.g. "H.264 (High Profile) decoder"
  std::string media_type;   // what it would have taken, e.g. "video/x-h264"
};

// Reads a missing-plugin element message; false for any other message.
bool ParseMissingPlugin(GstMessage* message, MissingPlugin* missing);

// The decoders a missing-plug-in error lists in its details ("Missing decoder: H.264 (video/...)",
// a line each); empty for any other error. decodebin may post that error from one stream's
// thread before another stream's thread has posted the message naming its missing decoder.
std::vector<MissingPlugin> MissingDecodersOfError(const GError* error, const char* details);

// Whether the station needs it: a video or image decoder, or a container demuxer. Audio and
// subtitle decoders are not needed to show the picture.
bool NeededForVideo(const MissingPlugin& missing);

// The Debian package that brings a decoder or demuxer for `media_type`; empty when unknown.
std::string DebianPackageFor(const std::string& media_type);

// Whether a media type is no video at all (a web page, text), whatever the plug-ins.
bool IsNotVideo(const std::string& media_type);

// The reason for `location` holding `media_type` (empty when no type could be found) instead of
// video: a server's answer or a file's content.
std::string NotVideoReason(const std::string& location, const std::string& media_type);

// The reason line for a source that cannot play without it.
std::string MissingPluginReason(const MissingPlugin& missing);

// The missing plug-ins a source's messages name, in whatever order they come: the one that
// names the picture's lack best is kept (a video or image decoder's own media type before any
// other type, any type before a bare message that names none).
class MissingPlugins {
 public:
  // Notes one the picture needs (NeededForVideo).
  void Note(const MissingPlugin& missing);
  bool empty() const { return !held_; }
  // The reason line for the best noted; empty when none was.
  std::string Reason() const;

 private:
  bool held_ = false;
  MissingPlugin best_;
};

}  // namespace cardlib
