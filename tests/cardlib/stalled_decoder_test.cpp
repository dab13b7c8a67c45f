// A picture whose decoder takes it and never gives anything back, using no processor time, is
// refused with a reason that names it, instead of holding the start for ever. No real decoder
// stalls on demand, so a scripted one stands in: an element that takes PNM pictures at a rank
// above GStreamer's own decoder and drops what it is given.
#include <gst/gst.h>

#include <cstdio>
#include <string>

#include "kx_fixture.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

struct StallDec {
  GstElement parent;
};
struct StallDecClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(StallDec, stall_dec, GST_TYPE_ELEMENT)

GstStaticPadTemplate stall_sink = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/x-portable-pixmap"));
GstStaticPadTemplate stall_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

GstFlowReturn DropBuffer(GstPad*, GstObject*, GstBuffer* buffer) {
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// Every event stops here, the end of the stream too: nothing downstream ever hears of it.
gboolean DropEvent(GstPad*, GstObject*, GstEvent* event) {
  gst_event_unref(event);
  return TRUE;
}

void stall_dec_class_init(StallDecClass* klass) {
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "Stalled decoder", "Codec/Decoder/Image",
                                        "Takes a picture and never gives it", "autozoom tests");
  gst_element_class_add_static_pad_template(element, &stall_sink);
  gst_element_class_add_static_pad_template(element, &stall_src);
}

void stall_dec_init(StallDec* self) {
  GstPad* sink = gst_pad_new_from_static_template(&stall_sink, "sink");
  gst_pad_set_chain_function(sink, DropBuffer);
  gst_pad_set_event_function(sink, DropEvent);
  gst_element_add_pad(GST_ELEMENT(self), sink);
  gst_element_add_pad(GST_ELEMENT(self), gst_pad_new_from_static_template(&stall_src, "src"));
}

// The stalled decoder ranks first while it lives, and below everything afterwards, so that other
// tests in the same process get GStreamer's own PNM decoder.
class StalledDecoder {
 public:
  StalledDecoder() {
    gst_init(nullptr, nullptr);
    if (!registered_)
      registered_ = gst_element_register(nullptr, "autozoomstalldec", GST_RANK_PRIMARY + 1000,
                                         stall_dec_get_type());
    SetRank(GST_RANK_PRIMARY + 1000);
  }
  ~StalledDecoder() { SetRank(GST_RANK_NONE); }
  StalledDecoder(const StalledDecoder&) = delete;
  StalledDecoder& operator=(const StalledDecoder&) = delete;
  bool Registered() const { return registered_; }

 private:
  static void SetRank(guint rank) {
    GstElementFactory* factory = gst_element_factory_find("autozoomstalldec");
    if (factory == nullptr) return;
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
    gst_object_unref(factory);
  }
  static inline bool registered_ = false;
};

TEST_F(KxTest, APictureWhoseDecoderNeverAnswersIsRefused) {
  const StalledDecoder stalled;
  ASSERT_TRUE(stalled.Registered());
  TempDir dir;
  const std::string picture = dir.File("stalls.ppm");
  std::FILE* file = std::fopen(picture.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("P6\n4 4\n255\n", file);
  for (int i = 0; i < 4 * 4 * 3; ++i) std::fputc(200, file);
  std::fclose(file);

  ASSERT_EQ(kxConfigureSource(picture.c_str()), 0) << kxLastError();
  EXPECT_NE(kxInit(), 0) << "a picture that never came out of its decoder was taken";
  const std::string reason = kxLastError();
  EXPECT_NE(reason.find("no picture came out of its decoder"), std::string::npos) << reason;
  EXPECT_NE(reason.find(picture), std::string::npos) << reason;
}

}  // namespace
}  // namespace cardlib_test
