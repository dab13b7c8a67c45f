/*
 * Decides whether this library's own YUV row conversion gives the same RGB as the installed
 * GStreamer videoconvert. SamplingAgrees makes two small pictures in the stream's layout, sends
 * them through an appsrc, videoconvert, appsink pipeline and through RowYuvToBgrx, and compares
 * the pixels. The verdict is kept per layout in one mutex-guarded record for the whole process, so
 * a later stream of the same layout costs a lookup. A check that cannot be carried out counts as a
 * disagreement.
 */
#include "cardlib/conversion_check.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardlib/planar_yuv.h"
#include "cardlib/yuv_matrix.h"

namespace cardlib {
namespace {

// The capture sources' own debug category, which the pipeline registers.
GstDebugCategory* Category() {
  // Looked up once, on the first log call; if the category is not registered by then, the default
  // one stays in use for the rest of the run.
  static GstDebugCategory* category = [] {
    GstDebugCategory* found = nullptr;
    GST_DEBUG_CATEGORY_GET(found, "autozoom");
    return found ? found : GST_CAT_DEFAULT;
  }();
  return category;
}
#undef GST_CAT_DEFAULT
// Redefined after Category, whose body still needs the library's own default; from here on the
// logging macros use the category found above.
#define GST_CAT_DEFAULT Category()

// Sizes of the check pictures: an odd and an even one, so that both kinds of last column and
// row, which interpolation treats apart, are among the pixels compared.
constexpr int kSizes[][2] = {{37, 7}, {18, 6}};

// The verdicts reached so far; the mutex guards both members below it.
struct Checked {
  std::mutex mutex;
  std::map<std::string, bool> agrees;  // by layout
  int fallbacks = 0;
};

Checked& State() {
  static Checked* state = new Checked;  // never destroyed: frames may come as the program ends
  return *state;
}

// The picture of `info`'s layout at the given size: samples from a fixed sequence that visits
// every value many times, so that darks, lights and saturated colours all come up.
std::vector<std::uint8_t> CheckPicture(const GstVideoInfo& info) {
  std::vector<std::uint8_t> bytes(GST_VIDEO_INFO_SIZE(&info));
  std::uint32_t state = 2463534242u;
  for (std::uint8_t& byte : bytes) {
    // An xorshift step: a nonzero state never turns zero, and the fixed start gives the same
    // picture for the same layout and size on every run.
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// The pictures through the installed videoconvert into BGRx, rows packed, one after another.
bool ThroughVideoconvert(const std::vector<GstVideoInfo>& infos,
                         const std::vector<std::vector<std::uint8_t>>& pictures,
                         std::vector<std::vector<std::uint8_t>>* bgrx) {
  GstElement* pipeline = gst_pipeline_new("conversion-check");
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Nothing has been added to the pipeline yet, so the elements that were made must be released
  // one by one; after gst_bin_add_many the pipeline owns them.
  if (!src || !convert || !sink) {
    for (GstElement* e : {src, convert, sink})
      if (e) gst_object_unref(e);
    gst_object_unref(pipeline);
    return false;
  }
  GstCaps* out = gst_caps_from_string("video/x-raw, format=(string)BGRx");
  // With sync on, the sink would hold the second picture, stamped one second after the first,
  // until its time came.
  g_object_set(sink, "caps", out, "sync", FALSE, nullptr);
  gst_caps_unref(out);
  g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, convert, sink, nullptr);
  bool ok = gst_element_link_many(src, convert, sink, nullptr) &&
            gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  for (std::size_t i = 0; ok && i < pictures.size(); ++i) {
    // Each sample carries its own caps, because the pictures differ in size.
    GstCaps* caps = gst_video_info_to_caps(&infos[i]);
    GstBuffer* buffer = gst_buffer_new_memdup(pictures[i].data(), pictures[i].size());
    GST_BUFFER_PTS(buffer) = i * GST_SECOND;
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    ok = gst_app_src_push_sample(GST_APP_SRC(src), sample) == GST_FLOW_OK;
    // Pushing a sample does not take over the caller's reference, so all three are dropped here
    // whether or not the push succeeded.
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  for (std::size_t i = 0; ok && i < pictures.size(); ++i) {
    // Gives null on a timeout or at the end of the stream, so a stalled pipeline fails the check
    // instead of hanging it; the first miss ends the loop.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    GstVideoInfo info;
    GstVideoFrame frame;
    ok = sample && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
         gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ);
    if (ok) {
      std::vector<std::uint8_t> rows;
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      // Rows are copied without their stride padding, so a picture 37 pixels wide gives 148 bytes
      // a row.
      for (int y = 0; y < info.height; ++y) {
        const std::uint8_t* line =
            data + static_cast<std::ptrdiff_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        rows.insert(rows.end(), line, line + static_cast<std::ptrdiff_t>(info.width) * 4);
      }
      bgrx->push_back(std::move(rows));
      gst_video_frame_unmap(&frame);
    }
    if (sample) gst_sample_unref(sample);
  }
  // A pipeline must be back in the NULL state before its last reference goes; dropping that also
  // frees the elements.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// True when every pixel of every check picture comes out here as videoconvert makes it.
bool Agrees(const GstVideoInfo& stream) {
  std::vector<GstVideoInfo> infos;
  std::vector<std::vector<std::uint8_t>> pictures, reference;
  for (const auto& size : kSizes) {
    GstVideoInfo info = stream;
    if (!gst_video_info_set_interlaced_format(&info, GST_VIDEO_INFO_FORMAT(&stream),
                                              GST_VIDEO_INTERLACE_MODE_PROGRESSIVE, size[0],
                                              size[1]))
      return false;
    // Setting the format filled in default colorimetry and chroma site, so the stream's own values
    // must be put back afterwards, or another conversion would be compared.
    info.colorimetry = stream.colorimetry;
    info.chroma_site = stream.chroma_site;
    infos.push_back(info);
    pictures.push_back(CheckPicture(info));
  }
  if (!ThroughVideoconvert(infos, pictures, &reference)) return false;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const GstVideoInfo& info = infos[i];
    void* data[GST_VIDEO_MAX_PLANES] = {};
    // Plane pointers into the packed picture, laid out as a mapped frame would give them.
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); ++p)
      data[p] = pictures[i].data() + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    YuvPlanes planes;
    const std::uint8_t* luma = nullptr;
    if (!YuvPlanesFor(info, data, &planes, &luma)) return false;
    // Every column in order, so that the row comes out at full width and lines up with the
    // reference.
    std::vector<int> columns;
    for (int x = 0; x < info.width; ++x) columns.push_back(x);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(info.width) * 4);
    for (int y = 0; y < info.height; ++y) {
      RowYuvToBgrx(luma, GST_VIDEO_INFO_COMP_STRIDE(&info, GST_VIDEO_COMP_Y), planes, y, columns,
                   row.data());
      const std::uint8_t* want = &reference[i][static_cast<std::size_t>(y) * row.size()];
      // Three of the four bytes are compared, B, G and R; the x byte carries no colour and may
      // differ.
      for (int x = 0; x < info.width; ++x)
        if (std::memcmp(&row[static_cast<std::size_t>(x) * 4], want + x * 4, 3) != 0) return false;
    }
  }
  return true;
}

// The key of a verdict. It leaves out the picture size, so a stream that only changes its
// resolution reuses the earlier verdict.
std::string LayoutName(const GstVideoInfo& info) {
  gchar* colorimetry = gst_video_colorimetry_to_string(&info.colorimetry);
  gchar* site = gst_video_chroma_site_to_string(info.chroma_site);
  std::string name = std::string(GST_VIDEO_INFO_NAME(&info)) + ", colorimetry " +
                     (colorimetry ? colorimetry : "unknown") + ", chroma site " +
                     (site ? site : "unknown");
  g_free(site);
  g_free(colorimetry);
  return name;
}

}  // namespace

// The first call for a layout runs the check on the calling thread and returns when it is done.
bool SamplingAgrees(const GstVideoInfo& info) {
  // Returns before the record is touched, so a format refused here is not counted as a fallback.
  if (!SampledFormat(info)) return false;
  const std::string layout = LayoutName(info);
  Checked& state = State();
  {
    // Held for the lookup alone: the check may take long and must not block other callers, at the
    // price that two threads may check the same layout at once.
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.agrees.find(layout);
    if (found != state.agrees.end()) return found->second;
  }
  const gint64 started = g_get_monotonic_time();
  const bool agrees = Agrees(info);
  GST_DEBUG("frames of %s checked against videoconvert in %" G_GINT64_FORMAT " us: %s",
            layout.c_str(), g_get_monotonic_time() - started, agrees ? "the same" : "different");
  std::lock_guard<std::mutex> lock(state.mutex);
  // emplace stores just the first verdict for a layout, so when two threads raced, one of them
  // counts and warns and the other stays silent.
  if (state.agrees.emplace(layout, agrees).second && !agrees) {
    ++state.fallbacks;
    GST_WARNING(
        "frames of %s are converted whole by videoconvert: this machine's videoconvert turns "
        "them into RGB otherwise than the station's own conversion (slower; the count is the "
        "same)",
        layout.c_str());
  }
  return agrees;
}

// Counts layouts, not frames: a thousand frames of one differing layout add one.
int WholeFrameFallbacks() {
  Checked& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.fallbacks;
}

// The stored verdicts were reached under the former bias, so they are dropped with the count, and
// the next call for a layout checks it afresh.
void PlantMatrixBiasForTest(int bias) {
  SetMatrixBiasForTest(bias);
  Checked& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.agrees.clear();
  state.fallbacks = 0;
}

}  // namespace cardlib
