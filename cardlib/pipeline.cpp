#include "cardlib/pipeline.h"
#include "cardlib/kx_formats.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "cardlib/conversion_check.h"
#include "cardlib/fifo_stream.h"
#include "cardlib/image_probe.h"
#include "cardlib/missing_plugin.h"
#include "cardlib/network_uri.h"
#include "cardlib/sample_grid.h"
#include "cardlib/start_cancel.h"
#include "cardlib/v4l2_device.h"
#include "cardlib/waits.h"
#include "cardlib/yuv_matrix.h"

namespace cardlib {
namespace {

// Size and rate of the test patterns: an NTSC frame with square pixels.
constexpr int kTestWidth = 640;
constexpr int kTestHeight = 480;

GstElement* Make(const char* factory, Failure* error) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr && error->empty())
    error->Set(std::string("the GStreamer element ") + factory + " is not installed", kxeOther);
  return element;
}

// Makes every element asked for, or none: when one is missing, those already made are released
// and every pointer is left null.
bool MakeAll(std::initializer_list<std::pair<const char*, GstElement**>> wanted, Failure* error) {
  bool all = true;
  for (const auto& [factory, element] : wanted) all = (*element = Make(factory, error)) && all;
  if (all) return true;
  for (const auto& [factory, element] : wanted) {
    if (*element) gst_object_unref(*element);
    *element = nullptr;
  }
  return false;
}

GST_DEBUG_CATEGORY_STATIC(autozoom_debug);
#define GST_CAT_DEFAULT autozoom_debug

// The formats the converter reads: BGRx, and the RGB and BGRA of picture decoders, which are
// only a byte order away (a large still is then not copied whole once more). BGRx comes first so
// that a source that makes any format (the test patterns) makes it; videoconvert passes these
// through untouched and turns every other format whole into BGRx.
constexpr const char* kWholeCaps =
    "video/x-raw, format=(string)BGRx; video/x-raw, format=(string){ RGB, BGRA }";

// The YUV layouts of which only the pixels a frame takes are turned into RGB. The sink offers
// one only to frames decoded in it: videoconvert would otherwise pick it for another format
// (10-bit 4:2:0 cut to 8-bit I420, 4:2:2 to 4:4:4) and the count would be of that picture.
constexpr const char* kSampledFormats = "{ I420, YV12, NV12, NV21, YUY2, UYVY, YVYU, Y42B, Y444 }";

void SetSinkCaps(GstElement* sink, const std::string& sampled_format) {
  std::string text = kWholeCaps;
  if (!sampled_format.empty())
    text +=
        "; video/x-raw, format=(string)" + sampled_format + ", interlace-mode=(string)progressive";
  GstCaps* caps = gst_caps_from_string(text.c_str());
  g_object_set(sink, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// Before the first videoconvert agrees a format for the decoded frames, the sink is told which
// one it may take as it is: the decoded format itself when it is one sampled here and this
// machine's videoconvert converts it as the station does, else none.
GstPadProbeReturn OnDecodedCaps(GstPad*, GstPadProbeInfo* info, gpointer sink) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstVideoInfo decoded;
  std::string format;
  if (caps && gst_video_info_from_caps(&decoded, caps) && SamplingAgrees(decoded))
    format = GST_VIDEO_INFO_NAME(&decoded);
  SetSinkCaps(static_cast<GstElement*>(sink), format);
  return GST_PAD_PROBE_OK;
}

void WatchDecodedCaps(GstElement* first, GstElement* sink) {
  GstPad* pad = gst_element_get_static_pad(first, "sink");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnDecodedCaps, gst_object_ref(sink),
                    gst_object_unref);
  gst_object_unref(pad);
}

// The format the frames had before the last videoconvert, when it converted them whole: only
// the debug log says so, as that road is exact but slower.
void LogWholeConversion(GstElement* sink, const GstVideoInfo& delivered) {
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  GstPad* peer = sink_pad ? gst_pad_get_peer(sink_pad) : nullptr;
  GstElement* convert = peer ? gst_pad_get_parent_element(peer) : nullptr;
  GstPad* convert_in = convert ? gst_element_get_static_pad(convert, "sink") : nullptr;
  GstCaps* caps = convert_in ? gst_pad_get_current_caps(convert_in) : nullptr;
  GstVideoInfo decoded;
  if (caps && gst_video_info_from_caps(&decoded, caps) &&
      GST_VIDEO_INFO_FORMAT(&decoded) != GST_VIDEO_INFO_FORMAT(&delivered))
    GST_INFO(
        "frames of %s%s are converted whole to %s by videoconvert (slower; the count is the "
        "same)",
        GST_VIDEO_INFO_NAME(&decoded),
        GST_VIDEO_INFO_IS_INTERLACED(&decoded) ? " (interlaced)" : "",
        GST_VIDEO_INFO_NAME(&delivered));
  if (caps) gst_caps_unref(caps);
  if (convert_in) gst_object_unref(convert_in);
  if (convert) gst_object_unref(convert);
  if (peer) gst_object_unref(peer);
  if (sink_pad) gst_object_unref(sink_pad);
}

bool Readable(const std::string& path, Failure* error) {
  struct stat info {};
  if (access(path.c_str(), R_OK) != 0 || stat(path.c_str(), &info) != 0) {
    const int cause = errno;
    error->Set("cannot read '" + path + "': " + std::strerror(cause), KindOfErrno(cause));
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error->Set("'" + path + "' is a directory, not a file", kxeUnreadable);
    return false;
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) {
    error->Set("'" + path + "' is empty", kxeUnreadable);
    return false;
  }
  return true;
}

KxErrorKind KindOfGstError(const GError* gerror) {
  if (gerror == nullptr) return kxeOther;
  if (gerror->domain == GST_RESOURCE_ERROR) {
    switch (gerror->code) {
      case GST_RESOURCE_ERROR_NOT_FOUND:
        return kxeNotFound;
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_WRITE:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        return kxePermission;
      case GST_RESOURCE_ERROR_BUSY:
        return kxeBusy;
      case GST_RESOURCE_ERROR_READ:
        return kxeUnreadable;
      default:
        return kxeOther;
    }
  }
  // The data is there but is no video this machine can decode.
  if (gerror->domain == GST_STREAM_ERROR) return kxeUnreadable;
  return kxeOther;
}

std::string ToUri(const std::string& location, Failure* error) {
  if (LooksLikeUri(location)) return location;
  GError* gerror = nullptr;
  gchar* uri = gst_filename_to_uri(location.c_str(), &gerror);
  if (uri == nullptr) {
    error->Set("cannot make a URI of '" + location + "'" +
                   (gerror ? std::string(": ") + gerror->message : std::string()),
               kxeOther);
    g_clear_error(&gerror);
    return {};
  }
  std::string result(uri);
  g_free(uri);
  return result;
}

}  // namespace

// What the bus and the decoders' callbacks share. A decoder that GStreamer lacks is named in a
// message, and in the details of the error that follows from it (which another stream's thread
// may post first).
struct PipelineWatch {
  FrameSlot* slot;
  std::string location;  // the file or URI, named in the reasons
  std::mutex mutex;
  MissingPlugins missing;    // the missing video decoders, best named first
  std::string not_video;     // the reason when what it holds is no video at all
  std::string content_type;  // what an HTTP server said it sends, when it said so

  std::string Missing() {
    std::lock_guard<std::mutex> lock(mutex);
    return not_video.empty() ? missing.Reason() : not_video;
  }
  // What it holds is no video at all (a web page): that, not a missing plug-in, is the reason.
  // Sound and subtitles are not needed for the picture.
  void NoteMissing(const MissingPlugin& plugin) {
    std::lock_guard<std::mutex> lock(mutex);
    if (IsNotVideo(plugin.media_type))
      not_video = NotVideoReason(location, plugin.media_type);
    else if (NeededForVideo(plugin))
      missing.Note(plugin);
  }
  // Data of no type GStreamer knows: the server's word for it, when there is one.
  std::string Unrecognised() {
    std::lock_guard<std::mutex> lock(mutex);
    return NotVideoReason(location, content_type);
  }
  void NoteContentType(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    content_type = type.substr(0, type.find(';'));
  }
};

namespace {

// Decoders expose their pads late; the first raw video pad feeds `target`.
struct LinkContext {
  GstElement* target;  // not owned: lives in the same pipeline
  PipelineWatch* watch;
};

void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* context = static_cast<LinkContext*>(data);
  GstPad* sink = gst_element_get_static_pad(context->target, "sink");
  if (sink == nullptr) return;
  if (!gst_pad_is_linked(sink)) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const bool video = structure && g_str_has_prefix(gst_structure_get_name(structure), "video/");
    if (caps) gst_caps_unref(caps);
    if (video && gst_pad_link(pad, sink) != GST_PAD_LINK_OK)
      context->watch->slot->End("cannot connect the decoded video", kxeUnreadable);
  }
  gst_object_unref(sink);
}

void OnNoMorePads(GstElement*, gpointer data) {
  auto* context = static_cast<LinkContext*>(data);
  GstPad* sink = gst_element_get_static_pad(context->target, "sink");
  if (sink == nullptr) return;
  if (!gst_pad_is_linked(sink)) {
    // Without a decoder its stream is never exposed: say which one, not that there is none.
    const std::string missing = context->watch->Missing();
    context->watch->slot->End(missing.empty() ? "the source has no video stream" : missing,
                              kxeUnreadable);
  }
  gst_object_unref(sink);
}

void FreeLinkContext(gpointer data, GClosure*) {
  delete static_cast<LinkContext*>(data);
}

// A multipart stream (MJPEG from a network camera) never says that no more streams will come:
// told that it has one, the demuxer says so at its first part, and the decoder exposes it.
void OneStreamPerMultipart(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory != nullptr &&
      g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "multipartdemux") == 0)
    g_object_set(element, "single-stream", TRUE, nullptr);
}

void LinkDecodedPads(GstElement* decoder, GstElement* target, PipelineWatch* watch) {
  g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OneStreamPerMultipart), nullptr);
  g_signal_connect_data(decoder, "pad-added", G_CALLBACK(OnPadAdded),
                        new LinkContext{target, watch}, FreeLinkContext, GConnectFlags{});
  g_signal_connect_data(decoder, "no-more-pads", G_CALLBACK(OnNoMorePads),
                        new LinkContext{target, watch}, FreeLinkContext, GConnectFlags{});
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* watch = static_cast<PipelineWatch*>(data);
  MissingPlugin plugin;
  const GstStructure* fields = gst_message_get_structure(message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && fields &&
      gst_structure_has_name(fields, "http-headers")) {
    // The HTTP source's answer headers: what the server says it sends.
    const GstStructure* headers = nullptr;
    const GValue* value = gst_structure_get_value(fields, "response-headers");
    if (value && GST_VALUE_HOLDS_STRUCTURE(value)) headers = gst_value_get_structure(value);
    for (int i = 0; headers && i < gst_structure_n_fields(headers); ++i) {
      const gchar* name = gst_structure_nth_field_name(headers, static_cast<guint>(i));
      if (g_ascii_strcasecmp(name, "Content-Type") != 0) continue;
      const gchar* type = gst_structure_get_string(headers, name);
      if (type) watch->NoteContentType(type);
    }
  } else if (ParseMissingPlugin(message, &plugin)) {
    watch->NoteMissing(plugin);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* gerror = nullptr;
    gchar* details = nullptr;
    gst_message_parse_error(message, &gerror, &details);
    // The error may come before the message naming a decoder; it lists them too.
    for (const MissingPlugin& listed : MissingDecodersOfError(gerror, details))
      watch->NoteMissing(listed);
    g_free(details);
    // GStreamer's own line for a missing decoder names neither the format nor the package.
    const std::string missing = watch->Missing();
    if (!missing.empty())
      watch->slot->End(missing, kxeUnreadable);
    else if (gerror && g_error_matches(gerror, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND))
      watch->slot->End(watch->Unrecognised(), kxeUnreadable);
    else
      watch->slot->End(gerror ? gerror->message : "GStreamer error", KindOfGstError(gerror));
    g_clear_error(&gerror);
  }
  // Nobody pops the bus: messages are looked at here, on the thread that posts them. A dropped
  // message is the handler's to free; the pipeline's own state messages hold a reference to it.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// A list of factories with `first` in front of `rest`.
GValueArray* PutFirst(const char* first, GValueArray* rest) {
  GstElementFactory* factory = gst_element_factory_find(first);
  if (factory == nullptr) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* sorted = g_value_array_new(rest->n_values + 1);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_ELEMENT_FACTORY);
  g_value_take_object(&value, factory);
  g_value_array_append(sorted, &value);
  g_value_unset(&value);
  for (guint i = 0; i < rest->n_values; ++i)
    g_value_array_append(sorted, g_value_array_get_nth(rest, i));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return sorted;
}

// Which decoders pictures go to (JPEG and PNG never come here: ReadPicture decodes them itself).
// A BMP or TIFF, which no parser cuts into a whole picture, goes to gdk-pixbuf's decoder, which
// reads the file to its end.
GValueArray* SortImageDecoders(GstElement*, GstPad*, GstCaps* caps, GValueArray* factories,
                               gpointer) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (structure == nullptr) return nullptr;
  if (gst_structure_has_name(structure, "image/bmp") ||
      gst_structure_has_name(structure, "image/tiff"))
    return PutFirst("gdkpixbufdec", factories);
  return nullptr;
}

// Turns pictures as their orientation tag says (EXIF of photos, rotation of phone videos) on
// their way to `convert`; the converter before the flip hands it a format it takes. A turn comes
// before the conversion, which takes any size, so a tag that comes after the sizes were agreed
// only makes it agree again. Returns the element decoded video goes to.
GstElement* AddOrientation(GstBin* bin, GstElement* convert, Failure* error) {
  GstElement *before, *flip;
  if (!MakeAll({{"videoconvert", &before}, {"videoflip", &flip}}, error)) return nullptr;
  // videoflip passes frames through untouched only once a change of method has told it to: set
  // straight to automatic it copies every frame it does not turn. A turn first, then automatic.
  gst_util_set_object_arg(G_OBJECT(flip), "video-direction", "vert");
  gst_util_set_object_arg(G_OBJECT(flip), "video-direction", "auto");
  gst_bin_add_many(bin, before, flip, nullptr);
  if (!gst_element_link_many(before, flip, convert, nullptr)) return nullptr;
  return before;
}

struct MappedSample {
  GstSample* sample = nullptr;
  GstVideoFrame frame{};
  ~MappedSample() {
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
  }
};

// A FIFO's open() blocks until a writer comes, and filesrc would block the pipeline's start with
// it: it is opened here without blocking and read through fdsrc, whose reads wait in poll(),
// which stopping the pipeline interrupts. Empty when `path` is no FIFO.
std::string OpenFifo(const std::string& path, int* owned_fd, Failure* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return {};
  *owned_fd = OpenFifoReader(path, error);
  return *owned_fd < 0 ? std::string() : "fd://" + std::to_string(*owned_fd);
}

// tcp://HOST:PORT: a stream of muxed video (multipart JPEG, Matroska, MPEG-TS...) from a TCP
// server; tcpclientsrc has no URI of its own.
bool BuildTcpHead(GstBin* bin, const SourceChoice& choice, GstElement* convert,
                  PipelineWatch* watch, Failure* error) {
  std::string host;
  int port = 0;
  if (!ParseTcpUri(choice.location, &host, &port)) {
    error->Set("'" + choice.location + "' is not of the form tcp://HOST:PORT", kxeNotFound);
    return false;
  }
  GstElement *source, *decoder;
  if (!MakeAll({{"tcpclientsrc", &source}, {"decodebin", &decoder}}, error)) return false;
  g_object_set(source, "host", host.c_str(), "port", port, nullptr);
  gst_bin_add_many(bin, source, decoder, nullptr);
  if (!gst_element_link(source, decoder)) return false;
  LinkDecodedPads(decoder, convert, watch);
  return true;
}

void WatchFifoSource(GstElement*, GstElement* source, gpointer fifo) {
  static_cast<FifoStream*>(fifo)->Watch(source);
}

// Adds the head of the pipeline for that kind of source and links it to `convert`, which feeds
// `sink`.
bool BuildHead(GstElement* pipeline, const SourceChoice& choice, GstElement* convert,
               GstElement* sink, PipelineWatch* watch, FifoStream* fifo, int* owned_fd,
               Failure* error) {
  GstBin* bin = GST_BIN(pipeline);
  if (choice.kind == SourceKind::kDevice || choice.kind == SourceKind::kTest ||
      (choice.kind == SourceKind::kUri && IsTcpUri(choice.location)))
    WatchDecodedCaps(convert, sink);
  switch (choice.kind) {
    case SourceKind::kDevice: {
      if (!DeviceOpenable(choice.location, error)) return false;
      // Many cameras offer only MJPEG at their larger sizes: decodebin passes raw frames on
      // and decodes compressed ones.
      GstElement *source, *decoder;
      if (!MakeAll({{"v4l2src", &source}, {"decodebin", &decoder}}, error)) return false;
      g_object_set(source, "device", choice.location.c_str(), nullptr);
      gst_bin_add_many(bin, source, decoder, nullptr);
      if (!gst_element_link(source, decoder)) return false;
      LinkDecodedPads(decoder, convert, watch);
      return true;
    }
    case SourceKind::kTest: {
      GstElement *source, *filter;
      if (!MakeAll({{"videotestsrc", &source}, {"capsfilter", &filter}}, error)) return false;
      gst_util_set_object_arg(G_OBJECT(source), "pattern", choice.location.c_str());
      GstCaps* caps =
          gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, kTestWidth, "height", G_TYPE_INT,
                              kTestHeight, "framerate", GST_TYPE_FRACTION, kx::kNtscRateNumerator,
                              kx::kNtscRateDenominator, nullptr);
      g_object_set(filter, "caps", caps, nullptr);
      gst_caps_unref(caps);
      gst_bin_add_many(bin, source, filter, nullptr);
      return gst_element_link_many(source, filter, convert, nullptr);
    }
    case SourceKind::kFile:
    case SourceKind::kUri:
    case SourceKind::kAnimation:
    case SourceKind::kStill: {
      if (choice.kind == SourceKind::kUri && IsTcpUri(choice.location))
        return BuildTcpHead(bin, choice, convert, watch, error);
      if (!LooksLikeUri(choice.location) && !Readable(choice.location, error)) return false;
      std::string uri;
      if (fifo != nullptr) {
        const int fd = fifo->OpenForPipeline(error);
        if (fd < 0) return false;
        uri = "fd://" + std::to_string(fd);
      } else if (!LooksLikeUri(choice.location)) {
        uri = OpenFifo(choice.location, owned_fd, error);
      }
      if (!error->empty()) return false;
      if (uri.empty()) uri = ToUri(choice.location, error);
      if (uri.empty()) return false;
      GstElement* decoder = Make("uridecodebin", error);
      if (decoder == nullptr) return false;
      g_object_set(decoder, "uri", uri.c_str(), nullptr);
      if (fifo != nullptr)
        g_signal_connect(decoder, "source-setup", G_CALLBACK(WatchFifoSource), fifo);
      gst_bin_add(bin, decoder);
      // A still is decoded once, and its first frame taken; the session repeats it.
      if (choice.kind == SourceKind::kStill)
        g_signal_connect(decoder, "autoplug-sort", G_CALLBACK(SortImageDecoders), nullptr);
      GstElement* target = AddOrientation(bin, convert, error);
      if (target == nullptr) return false;
      WatchDecodedCaps(target, sink);
      LinkDecodedPads(decoder, target, watch);
      return true;
    }
    case SourceKind::kSequence:
      // Each image of a sequence is read as a picture of its own (ReadPicture).
      error->Set("an image sequence is read picture by picture", kxeOther);
      return false;
  }
  return false;
}
}  // namespace

bool EnsureGstInit(Failure* error) {
  static std::once_flag once;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] {
    GError* gerror = nullptr;
    ok = gst_init_check(nullptr, nullptr, &gerror);
    if (!ok) failure = gerror ? gerror->message : "GStreamer cannot be initialised";
    g_clear_error(&gerror);
    if (ok) gst_pb_utils_init();  // the descriptions of missing plug-ins
    if (ok) GST_DEBUG_CATEGORY_INIT(autozoom_debug, "autozoom", 0, "the station's capture sources");
  });
  if (!ok && error) error->Set(failure, kxeOther);
  return ok;
}

namespace {

// Calls `each` with videotestsrc's pattern enumeration; false when there is none.
template <typename Each>
bool WithTestPatterns(Each each) {
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  if (source == nullptr) return false;
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "pattern");
  const bool found = property != nullptr && G_IS_PARAM_SPEC_ENUM(property);
  if (found) each(G_PARAM_SPEC_ENUM(property)->enum_class);
  gst_object_unref(source);
  return found;
}

}  // namespace

int FirstSequenceIndex(const std::string& pattern, int access_mode) {
  for (int i = 0; i < kSequenceFirstIndices; ++i)
    if (access(FormatSequencePath(pattern, i).c_str(), access_mode) == 0) return i;
  return -1;
}

bool IsKnownTestPattern(const std::string& name) {
  bool known = false;
  WithTestPatterns(
      [&](GEnumClass* patterns) { known = g_enum_get_value_by_nick(patterns, name.c_str()); });
  return known;
}

std::string TestPatternNames() {
  std::string names;
  const bool found = WithTestPatterns([&](GEnumClass* patterns) {
    for (guint i = 0; i < patterns->n_values; ++i)
      names += (i ? ", " : "") + std::string(patterns->values[i].value_nick);
  });
  return found ? names : "none (the GStreamer element videotestsrc is not installed)";
}

Pipeline::Pipeline(GstElement* pipeline, GstElement* sink, FrameSlot* slot)
    : pipeline_(pipeline), sink_(sink), slot_(slot), watch_(new PipelineWatch{slot, {}}) {}

std::unique_ptr<Pipeline> Pipeline::Create(const SourceChoice& choice, SinkPacing pacing,
                                           FrameSlot* slot, Failure* error,
                                           std::shared_ptr<FifoStream> fifo) {
  error->clear();
  GstElement* pipeline = gst_pipeline_new("cardlib");
  GstElement *convert, *sink;
  if (!MakeAll({{"videoconvert", &convert}, {"appsink", &sink}}, error)) {
    gst_object_unref(pipeline);
    return nullptr;
  }
  // Frames come at the source's own size: the converter maps the window onto them. Until frames
  // are decoded (the test patterns choose by what is asked), any sampled format will do.
  SetSinkCaps(sink, kSampledFormats);
  // A held-back sink makes the source wait for pulls.
  g_object_set(sink, "max-buffers", 1u, "drop", pacing.newest_only ? TRUE : FALSE, "sync",
               pacing.clocked ? TRUE : FALSE, "enable-last-sample", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), convert, sink, nullptr);
  std::unique_ptr<Pipeline> result(new Pipeline(pipeline, sink, slot));
  result->watch_->location = choice.location;
  result->fifo_stream_ = std::move(fifo);

  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, OnBusMessage, result->watch_.get(), nullptr);
  gst_object_unref(bus);

  if (!gst_element_link(convert, sink) ||
      !BuildHead(pipeline, choice, convert, sink, result->watch_.get(), result->fifo_stream_.get(),
                 &result->fifo_fd_, error)) {
    if (error->empty()) error->Set("cannot build the pipeline for this source", kxeOther);
    return nullptr;
  }
  return result;
}

Pipeline::~Pipeline() {
  Stop();
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline_);
  if (fifo_fd_ >= 0) close(fifo_fd_);
}

bool Pipeline::Start(Failure* error) {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return true;
  *error = slot_->EndReason();
  if (error->empty()) error->Set("the source cannot be started", kxeOther);
  return false;
}

void Pipeline::Stop() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
}

FramePtr Pipeline::Pull(std::chrono::milliseconds timeout) {
  GstSample* sample = gst_app_sink_try_pull_sample(
      GST_APP_SINK(sink_), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
  if (sample == nullptr) return nullptr;
  GstVideoInfo info;
  GstVideoFrame video_frame;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer == nullptr || caps == nullptr || !gst_video_info_from_caps(&info, caps) ||
      !gst_video_frame_map(&video_frame, &info, buffer, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return nullptr;
  }
  auto mapped = std::make_shared<MappedSample>();
  mapped->sample = sample;
  mapped->frame = video_frame;
  auto frame = std::make_shared<Frame>();
  frame->view.data =
      static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
  frame->view.width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
  frame->view.height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
  frame->view.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0);
  frame->view.order = PixelOrder::kBGRx;  // BGRA too: the alpha byte is never read
  frame->view.interlaced = GST_VIDEO_INFO_IS_INTERLACED(&info);
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
  if (format == GST_VIDEO_FORMAT_RGB) {
    frame->view.order = PixelOrder::kRGB;
  } else if (format != GST_VIDEO_FORMAT_BGRx && format != GST_VIDEO_FORMAT_BGRA) {
    if (!YuvPlanesFor(info, mapped->frame.data, &frame->view.planes, &frame->view.data))
      return nullptr;
    frame->view.order = PixelOrder::kYuv;
  }
  if (frame->view.order != PixelOrder::kYuv && !whole_conversion_logged_) {
    whole_conversion_logged_ = true;
    LogWholeConversion(sink_, info);
  }
  frame->keep_alive = std::move(mapped);
  return frame;
}

bool Pipeline::AtEnd() const {
  return gst_app_sink_is_eos(GST_APP_SINK(sink_));
}

namespace {

// A decoder that has used (almost) no processor time for this long is stuck (libav waiting for
// ever on a picture it cannot finish); one at work is given the time it needs, however busy the
// machine, up to a ceiling of processor time without a picture for one that spins without end
// (libav on a damaged GIF); the limits are `waits::Wait::kDecodeIdle` and `kDecodeProcessor`. The
// ceiling is processor time, not time on the clock, so a load does not move it: the pictures this
// path decodes (GIF, BMP, TIFF...) come in well under it; the largest pictures, JPEG and PNG, are
// read a row at a time by our own decoders instead.
constexpr std::chrono::milliseconds kPictureSlice{100};
// At work: at least this share of one processor over a slice.
constexpr double kWorkingShare = 0.02;

std::chrono::nanoseconds ProcessorTime() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A picture of a format that has no decoder of ours: GStreamer decodes it, its first frame is
// taken and the pipeline goes.
bool DecodeWithGst(const std::string& path, const ConvertSettings& settings, Picture* picture,
                   Failure* error) {
  FrameSlot faults;
  Failure failure;
  std::unique_ptr<Pipeline> pipeline =
      Pipeline::Create({SourceKind::kStill, path}, Pipeline::SinkPacing{}, &faults, &failure);
  FramePtr frame;
  if (pipeline && pipeline->Start(&failure)) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point looked = Clock::now();
    Clock::time_point working = looked;
    std::chrono::nanoseconds used = ProcessorTime();
    const std::chrono::milliseconds idle_limit = waits::Of(waits::Wait::kDecodeIdle);
    const std::chrono::nanoseconds ceiling = used + waits::Of(waits::Wait::kDecodeProcessor);
    while (!frame && !faults.Ended() && !pipeline->AtEnd() && !WaitsCancelled() &&
           looked - working < idle_limit && used < ceiling) {
      frame = pipeline->Pull(kPictureSlice);
      const Clock::time_point now = Clock::now();
      const std::chrono::nanoseconds used_now = ProcessorTime();
      // A slice that came back late means this process itself was held up (a stopped or starved
      // process): that says nothing against the decoder.
      if (used_now - used >= (now - looked) * kWorkingShare || now - looked > 4 * kPictureSlice)
        working = now;
      looked = now;
      used = used_now;
    }
    if (!frame) {
      failure = faults.EndReason();
      if (failure.empty()) failure.Set("no picture came out of its decoder", kxeUnreadable);
    }
  }
  if (frame) picture->frame = SamplePicture(frame->view, settings, path);
  frame.reset();
  pipeline.reset();
  if (!picture->frame) {
    // Reasons of our own already name the file.
    if (failure.reason.find(path) != std::string::npos)
      *error = failure;
    else
      error->Set("the picture '" + path + "' cannot be decoded: " + failure.reason,
                 failure.kind == kxeNone ? kxeUnreadable : failure.kind);
    return false;
  }
  return true;
}

}  // namespace

bool ReadPicture(const std::string& path, const ConvertSettings& settings, Picture* picture,
                 Failure* error) {
  const PictureType type = SniffPictureFile(path);
  if (type == PictureType::kJpeg || type == PictureType::kPng) {
    const bool read = ReadJpegOrPng(path, type, settings, picture, error);
    // Cut short by a stop: what was read is no picture to show or to warn about.
    if (WaitsCancelled()) {
      error->Set("the start was cancelled", kxeOther);
      return false;
    }
    return read;
  }
  // libav's GIF decoder waits for ever on a GIF without a picture.
  if (type == PictureType::kGif && GifDelays(path).empty()) {
    error->Set("the picture '" + path + "' cannot be decoded: it holds no picture", kxeUnreadable);
    return false;
  }
  return DecodeWithGst(path, settings, picture, error);
}

}  // namespace cardlib
