/*
 * Turns GStreamer's reports of absent plug-ins into one reason line for the user. Reports arrive
 * by two routes, an element message or the detail text of an error, and both are parsed into a
 * MissingPlugin. The caller filters these with NeededForVideo, since MissingPlugins does not check
 * it, and MissingPlugins then keeps the best by rank. The media type drives the filter, the rank
 * and the package lookup, while the description only goes into the text. A separate pair of
 * functions covers content that is no video at all.
 */
#include "cardlib/missing_plugin.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace cardlib {
namespace {

// Debian's GStreamer plug-in sets, by the media type their decoders and demuxers take.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kPackages = {{
    {"video/x-h264", "gstreamer1.0-libav"},
    {"video/x-h265", "gstreamer1.0-libav"},
    {"video/mpeg", "gstreamer1.0-libav"},
    {"video/x-divx", "gstreamer1.0-libav"},
    {"video/x-xvid", "gstreamer1.0-libav"},
    {"video/x-h263", "gstreamer1.0-libav"},
    {"video/x-msmpeg", "gstreamer1.0-libav"},
    {"video/x-wmv", "gstreamer1.0-libav"},
    {"image/gif", "gstreamer1.0-libav"},
    {"image/gst-libav-gif", "gstreamer1.0-libav"},
    {"image/bmp", "gstreamer1.0-libav"},
    {"image/tiff", "gstreamer1.0-libav"},
    {"video/x-vp8", "gstreamer1.0-plugins-good"},
    {"video/x-vp9", "gstreamer1.0-plugins-good"},
    {"image/jpeg", "gstreamer1.0-plugins-good"},
    {"image/png", "gstreamer1.0-plugins-good"},
    {"video/quicktime", "gstreamer1.0-plugins-good"},
    {"video/x-matroska", "gstreamer1.0-plugins-good"},
    {"video/webm", "gstreamer1.0-plugins-good"},
    {"video/x-msvideo", "gstreamer1.0-plugins-good"},
    {"video/x-theora", "gstreamer1.0-plugins-base"},
    {"application/ogg", "gstreamer1.0-plugins-base"},
    {"image/webp", "gstreamer1.0-plugins-bad"},
    {"image/x-portable-anymap", "gstreamer1.0-plugins-bad"},
    {"image/x-portable-pixmap", "gstreamer1.0-plugins-bad"},
    {"image/x-portable-graymap", "gstreamer1.0-plugins-bad"},
    {"video/x-av1", "gstreamer1.0-plugins-bad"},
    {"video/x-ms-asf", "gstreamer1.0-plugins-ugly"},
}};

}  // namespace

bool ParseMissingPlugin(GstMessage* message, MissingPlugin* missing) {
  if (message == nullptr || !gst_is_missing_plugin_message(message)) return false;
  // The string is the caller's to free; g_free accepts null.
  gchar* description = gst_missing_plugin_message_get_description(message);
  missing->description = description ? description : "a GStreamer plug-in";
  g_free(description);
  // Cleared so that a reused struct does not keep the type of an earlier message when this one has
  // no caps.
  missing->media_type.clear();
  // A decoder's detail is the caps it would have taken; an element or URI handler has none.
  const GstStructure* fields = gst_message_get_structure(message);
  // The value and its caps are borrowed from the message, so nothing here is released.
  const GValue* detail = fields ? gst_structure_get_value(fields, "detail") : nullptr;
  if (detail != nullptr && GST_VALUE_HOLDS_CAPS(detail)) {
    const GstCaps* caps = gst_value_get_caps(detail);
    // Empty and ANY caps hold no structure, so there would be no name to read.
    if (caps != nullptr && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps))
      missing->media_type = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  }
  return true;
}

namespace {

// "DESC (CAPS)": DESC may hold parentheses of its own ("H.264 (High Profile)"), CAPS none
// preceded by a space, so the first " (" that starts caps GStreamer can read is the one.
bool ParseMissingDecoderLine(std::string_view rest, MissingPlugin* missing) {
  // The closing parenthesis also guarantees that the length computed below cannot wrap: the last "
  // (" starts at least three characters before the end.
  if (!rest.ends_with(')')) return false;
  for (std::size_t open = rest.find(" ("); open != std::string_view::npos;
       open = rest.find(" (", open + 1)) {
    // Drops the " (" and the final ")". In "H.264 (video/x-h264)" open is 5 of 20 characters, so
    // 12 are taken from position 7. With "H.264 (High Profile) (video/x-h264)" the first try is
    // "High Profile) (video/x-h264", which is not caps, and the loop moves to the next " (".
    const std::string text(rest.substr(open + 2, rest.size() - open - 3));
    GstCaps* caps = gst_caps_from_string(text.c_str());
    if (caps == nullptr) continue;
    const bool usable = !gst_caps_is_empty(caps) && !gst_caps_is_any(caps);
    if (usable) {
      // The name belongs to the caps; the assignment copies it, so it outlives the unref below.
      missing->media_type = gst_structure_get_name(gst_caps_get_structure(caps, 0));
      gchar* description = gst_pb_utils_get_decoder_description(caps);
      // Without a description from GStreamer, the words before the caps serve.
      missing->description = description ? description : std::string(rest.substr(0, open));
      g_free(description);
    }
    gst_caps_unref(caps);
    if (usable) return true;
  }
  return false;
}

}  // namespace

std::vector<MissingPlugin> MissingDecodersOfError(const GError* error, const char* details) {
  std::vector<MissingPlugin> found;
  // A null error matches nothing and so gives an empty list.
  if (details == nullptr || !g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN))
    return found;
  constexpr std::string_view kPrefix = "Missing decoder: ";
  std::string_view rest = details;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a newline, and removing more than is left is undefined. For "a\nb"
    // the first pass removes 2 characters, the second min(2, 1) = 1, which ends the loop.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    MissingPlugin plugin;
    // A line of another form is skipped without losing the ones after it.
    if (line.starts_with(kPrefix) && ParseMissingDecoderLine(line.substr(kPrefix.size()), &plugin))
      found.push_back(plugin);
  }
  return found;
}

// Works by exclusion, so an empty or unfamiliar type counts as needed and is reported rather than
// dropped.
bool NeededForVideo(const MissingPlugin& missing) {
  const std::string_view type = missing.media_type;
  if (type.starts_with("audio/") || type.starts_with("text/") || type.starts_with("subpicture/"))
    return false;
  return type.find("subtitle") == std::string_view::npos;
}

// Matches the whole type exactly; an empty result makes MissingPluginReason leave out the package.
std::string DebianPackageFor(const std::string& media_type) {
  const auto found = std::find_if(kPackages.begin(), kPackages.end(),
                                  [&](const auto& entry) { return entry.first == media_type; });
  return found == kPackages.end() ? std::string() : std::string(found->second);
}

bool IsNotVideo(const std::string& media_type) {
  return media_type.starts_with("text/");
}

std::string NotVideoReason(const std::string& location, const std::string& media_type) {
  // A plain path or a file: URI is worded as a file, any other location with "://" as a server.
  const bool server = location.find("://") != std::string::npos && !location.starts_with("file:");
  std::string what;
  if (media_type == "text/html" || media_type == "application/xhtml+xml")
    what = "a web page (" + media_type + ")";
  else if (!media_type.empty())
    what = media_type;
  if (server)
    return "the server at " + location + " sent " +
           (what.empty() ? "data of no type that can be recognised" : what) + ", not video";
  return "'" + location + "' holds " +
         (what.empty() ? "data of no type that can be recognised" : what) + ", not video";
}

// With a known type the line ends like "H.264 decoder (Debian package gstreamer1.0-libav)";
// otherwise it stops after the description.
std::string MissingPluginReason(const MissingPlugin& missing) {
  std::string reason =
      "this source needs a GStreamer plug-in that is not installed: " + missing.description;
  const std::string package = DebianPackageFor(missing.media_type);
  if (!package.empty()) reason += " (Debian package " + package + ")";
  return reason;
}

namespace {

// Picture types rank 2, other named types such as application/ogg 1, and an empty type 0.
int NamingRank(const MissingPlugin& missing) {
  const std::string_view type = missing.media_type;
  if (type.starts_with("video/") || type.starts_with("image/")) return 2;
  return type.empty() ? 0 : 1;
}

}  // namespace

void MissingPlugins::Note(const MissingPlugin& missing) {
  // A tie keeps the earlier one: after an untyped report, video/quicktime takes over (2 over 0),
  // and a later video/x-h264 does not. Without held_ a first untyped report would tie with the
  // blank best_ and be lost.
  if (held_ && NamingRank(missing) <= NamingRank(best_)) return;
  best_ = missing;
  held_ = true;
}

std::string MissingPlugins::Reason() const {
  return held_ ? MissingPluginReason(best_) : std::string();
}

}  // namespace cardlib
