/*
 * Emulates video capture cards as device nodes in a umockdev testbed, so that a program can open,
 * query and read them as it would real V4L2 ones. The client's opens, ioctls and reads arrive as
 * signals on the handler and go to State, which answers ioctls from the CardModel but puts reads
 * in a queue. One pacer thread serves that queue at the card's frame rate with a drawn picture,
 * dark rows above light ones. One mutex guards what the signal handlers, the pacer and the test's
 * own calls share. A client must not lose its last reference while that mutex is held, because its
 * end takes the mutex too.
 */
#include "support/emulated_card.h"

#include <jpeglib.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace emulated_card {

// With standards set, the picture size and the frame rate follow the chosen standard, and
// camera_width and camera_height are not looked at.
CardModel TypicalAnalogueCard() {
  CardModel model;
  model.label = "typical analogue card";
  model.card = "Emulated analogue card";
  model.inputs = {{"Television", V4L2_INPUT_TYPE_TUNER},
                  {"Composite1", V4L2_INPUT_TYPE_CAMERA},
                  {"S-Video", V4L2_INPUT_TYPE_CAMERA}};
  model.standards = true;
  model.formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24};
  model.controls = {kBrightness, kContrast, kSaturation, kHue};
  model.busy_while_streaming = true;
  return model;
}

// Has neither standards nor controls: the standard ioctls answer ENOTTY and every control query
// EINVAL.
CardModel OneInputCamera() {
  CardModel model;
  model.label = "one-input camera";
  model.card = "Emulated camera";
  model.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA}};
  model.formats = {V4L2_PIX_FMT_YUYV};
  return model;
}

// MJPEG is the sole format, so a client that asks for a raw one is given MJPEG back by
// VIDIOC_S_FMT.
CardModel MjpegCamera() {
  CardModel model;
  model.label = "MJPEG camera";
  model.card = "Emulated MJPEG camera";
  model.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA}};
  model.camera_width = 1280;
  model.camera_height = 720;
  model.formats = {V4L2_PIX_FMT_MJPEG};
  return model;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Black in video-range YUV is 16 and not 0; the RGB and JPEG pictures use 0 for the same rows.
constexpr int kDarkLuma = 16;
// A model may have at most this many inputs: DarkRows indexes dark_percent without a check, and
// the constructor makes this many entries.
constexpr int kMaxInputs = 8;
// How long a stalled card keeps a read before it answers that nothing is there.
constexpr std::chrono::milliseconds kStalledReadWait{20};
// Long enough for the worker to see a closed descriptor's socket end.
constexpr std::chrono::milliseconds kCloseSettles{100};

// Fills a fixed-size V4L2 text field. Text longer than N - 1 bytes is cut, so the field still ends
// in a zero.
template <std::size_t N>
void Copy(__u8 (&out)[N], const std::string& text) {
  std::memset(out, 0, N);
  std::memcpy(out, text.data(), std::min(text.size(), N - 1));
}

// Answers 3 for everything but YUYV, MJPEG included, so callers must deal with MJPEG before they
// ask.
int BytesPerPixel(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_YUYV ? 2 : 3;
}

// The grey picture as an RGB JPEG.
std::vector<std::uint8_t> Jpeg(int width, int height, int dark_rows) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the memory itself and may move it as the picture
  // grows. It belongs to the caller, and jpeg_destroy_compress does not free it; hence the copy
  // and the free at the end.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    // The same two levels as the raw RGB rows in Frame, so a picture has about the same brightness
    // in either format.
    const int level = static_cast<int>(info.next_scanline) < dark_rows ? 0 : 214;
    std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(level));
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace

// The card behind the public class. The model, number, path, testbed and handler are set in the
// constructor before the pacer starts; the fields after the mutex change while the card runs and
// need the lock. The helpers that draw or describe a picture take no lock themselves and count on
// the caller to hold it.
struct Card::State {
  CardModel model;
  int number = 0;
  std::string path;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  int input = 0;
  v4l2_std_id standard = V4L2_STD_NTSC;
  std::uint32_t fourcc = 0;
  std::map<std::uint32_t, int> controls;
  std::vector<int> dark_percent;
  std::map<UMockdevIoctlClient*, bool> streaming;  // open descriptors; true once they read
  std::deque<UMockdevIoctlClient*> reads;          // waiting for the next frame, each a reference
  bool unplugged = false;
  bool stalled = false;
  int set_input_calls = 0;
  // Counts the EBUSY answers actually given. A change that was put off and then went through is
  // not among them.
  int busy_answers = 0;
  int opens = 0;
  int stream_starts = 0;
  // Counts reads answered with a picture, not periods: a period in which nobody reads adds
  // nothing, and two waiting reads add two.
  std::uint64_t frames = 0;
  std::thread pacer;
  // Mutable because const helpers fill it while answering. Entries are never dropped, so each
  // different picture size and dark-row count stays for the card's life.
  mutable std::map<std::tuple<int, int, int>, std::vector<std::uint8_t>> jpegs;

  int Width() const { return model.standards ? 720 : model.camera_width; }
  int Height() const {
    if (!model.standards) return model.camera_height;
    return (standard & V4L2_STD_PAL) ? 576 : 480;
  }
  // Without standards 1/30 s; PAL gives 40 ms; NTSC gives 1001/30 ms, about 33.37 ms. These match
  // the fractions the ioctls report, so a client's timing agrees with what it was told.
  nanoseconds Period() const {
    if (!model.standards) return nanoseconds(1'000'000'000LL / 30);
    return (standard & V4L2_STD_PAL) ? nanoseconds(40'000'000) : nanoseconds(1'001'000'000LL / 30);
  }
  bool Offers(std::uint32_t format) const {
    return std::find(model.formats.begin(), model.formats.end(), format) != model.formats.end();
  }
  // An open descriptor alone does not block a change; it must have read at least once. The
  // connection is asked as well, since a client object can outlive its closed descriptor while
  // something still holds a reference.
  bool OtherStreams(UMockdevIoctlClient* client) const {
    for (const auto& [other, reading] : streaming)
      if (other != client && reading && umockdev_ioctl_client_get_connected(other)) return true;
    return false;
  }
  // Encoded once per picture: a camera's pictures do not change between frames.
  const std::vector<std::uint8_t>& JpegOf(int for_input) const {
    // Keyed by what the picture looks like and not by input, so inputs with equal dark rows share
    // one JPEG, and a changed standard or picture finds or makes its own entry.
    const auto key = std::make_tuple(Width(), Height(), DarkRows(for_input));
    auto at = jpegs.find(key);
    if (at == jpegs.end())
      at = jpegs.emplace(key, Jpeg(Width(), Height(), DarkRows(for_input))).first;
    return at->second;
  }
  // A compressed frame is read whole: every read gives the largest picture's size, the smaller
  // ones padded after their end.
  std::uint32_t SizeImage() const {
    // Takes the largest over all inputs, so the reported size stays right when the client switches
    // input without setting the format again. The first call encodes every input's picture.
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
      std::size_t largest = 0;
      for (int i = 0; i < static_cast<int>(model.inputs.size()); ++i)
        largest = std::max(largest, JpegOf(i).size());
      return static_cast<std::uint32_t>(largest);
    }
    return static_cast<std::uint32_t>(Width() * Height() * BytesPerPixel(fourcc));
  }
  // Integer division rounds down: 33 percent of 480 rows is 158.
  int DarkRows(int for_input) const { return Height() * dark_percent[for_input] / 100; }

  // Describes the format in fourcc, which is why VIDIOC_TRY_FMT swaps that field for the length of
  // the call.
  void FillFormat(v4l2_pix_format* f) const {
    f->width = static_cast<__u32>(Width());
    f->height = static_cast<__u32>(Height());
    f->pixelformat = fourcc;
    f->field = V4L2_FIELD_NONE;
    f->bytesperline =
        fourcc == V4L2_PIX_FMT_MJPEG ? 0 : static_cast<__u32>(Width() * BytesPerPixel(fourcc));
    f->sizeimage = SizeImage();
    f->colorspace = model.standards ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_SRGB;
  }

  // One frame of the current input into `out`; its size.
  std::size_t Frame(std::uint8_t* out, std::size_t room) const {
    const int dark_rows = DarkRows(input);
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
      // The reference stays good although SizeImage may add pictures to the map next: inserting
      // into a std::map moves no existing entry.
      const std::vector<std::uint8_t>& jpeg = JpegOf(input);
      const std::size_t size = std::min<std::size_t>(SizeImage(), room);
      std::memset(out, 0, size);
      std::memcpy(out, jpeg.data(), std::min(jpeg.size(), size));
      return size;
    }
    const std::size_t row = static_cast<std::size_t>(Width()) * BytesPerPixel(fourcc);
    std::size_t written = 0;
    // Writes whole rows only, so a short read gets fewer rows and never a part of one. With
    // 1440-byte rows and room for 10000 bytes, 6 rows or 8640 bytes are returned.
    for (int y = 0; y < Height() && written + row <= room; ++y, written += row) {
      const bool dark = y < dark_rows;
      std::uint8_t* line = out + written;
      if (fourcc == V4L2_PIX_FMT_YUYV) {
        for (std::size_t x = 0; x < row; x += 2) {
          line[x] = static_cast<std::uint8_t>(dark ? kDarkLuma : kLightLuma);
          // Neutral chroma: without it the grey picture would come out coloured.
          line[x + 1] = 128;
        }
      } else {
        std::memset(line, dark ? 0 : 214, row);
      }
    }
    return written;
  }

  // Ends one client request; error is the errno the client sees when result is -1. A request must
  // be answered exactly once, now or later, since the client's call blocks until then.
  void Answer(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // The pacer: every frame period the waiting reads get the current picture. Answered reads are
  // let go outside the lock: the last reference may go with them, and the client's end takes
  // the lock.
  void Pace() {
    std::vector<UMockdevIoctlClient*> answered;
    // Enters and leaves with the lock held but opens it in between, so stopping, unplugged and
    // stalled may have changed on return; the loop looks at them again afterwards.
    auto release = [&](std::unique_lock<std::mutex>& lock) {
      if (answered.empty()) return;
      lock.unlock();
      for (UMockdevIoctlClient* client : answered) g_object_unref(client);
      answered.clear();
      lock.lock();
    };
    // Ends every waiting read with the same result and moves its reference to answered, to be
    // dropped by the next release.
    auto answer_all = [&](long result, int error) {
      for (UMockdevIoctlClient* client : reads) {
        Answer(client, result, error);
        answered.push_back(client);
      }
      reads.clear();
    };
    std::unique_lock lock(mutex);
    Clock::time_point next = Clock::now() + Period();
    while (!stopping) {
      release(lock);
      if (unplugged || stalled) {
        // Unplugged, reads end at once with ENODEV; stalled, after a while with nothing.
        if (unplugged) answer_all(-1, ENODEV);
        wake.wait_for(lock, kStalledReadWait);
        // The error is chosen after the wait, because a stalled card may have been unplugged
        // during it.
        answer_all(-1, unplugged ? ENODEV : EAGAIN);
        // Starts the timetable afresh, so that the periods missed during the outage are not made
        // up in a burst once it ends.
        next = Clock::now() + Period();
        continue;
      }
      // A new read also notifies, but the predicate ignores it: the read keeps waiting for the
      // frame time as it would on a real card.
      wake.wait_until(lock, next, [&] { return stopping || unplugged || stalled; });
      if (stopping || unplugged || stalled) continue;
      if (Clock::now() < next) continue;
      // Counts from the last due time and not from now, so small delays do not add up and the
      // average rate holds. If the thread was held up for more than ten periods past the new due
      // time, the schedule restarts instead of racing to catch up.
      next += Period();
      if (Clock::now() > next + 10 * Period()) next = Clock::now() + Period();
      // Every read waiting at the frame time gets this picture. Nothing is stored for later, so a
      // client that comes late waits for the next period.
      while (!reads.empty()) {
        UMockdevIoctlClient* client = reads.front();
        reads.pop_front();
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // The read's own buffer and length bound what is written; the returned size becomes the
        // result of read().
        const std::size_t size = Frame(arg->data, static_cast<std::size_t>(arg->data_len));
        ++frames;
        Answer(client, static_cast<long>(size), 0);
        answered.push_back(client);
      }
    }
    // Nobody serves the queue after this thread, so reads left waiting would block their clients
    // for good.
    answer_all(-1, ENODEV);
    release(lock);
  }

  // Only queues the read; TRUE says it is taken care of although the answer comes later from the
  // pacer. Once stopping is set nothing may be queued any more, as the pacer may already be gone.
  gboolean Read(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex);
    if (unplugged || stopping) {
      Answer(client, -1, ENODEV);
      return TRUE;
    }
    // The first read on a descriptor makes it a streaming one, and it stays so until the client
    // goes: a pause between reads does not let others change the input.
    bool& reading = streaming[client];
    if (!reading) ++stream_starts;
    reading = true;
    // The queue needs its own reference, since the client could otherwise be gone by the time the
    // pacer answers.
    reads.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    wake.notify_all();
    return TRUE;
  }

  // Runs answer on the T that the ioctl's argument points to and completes the request. The
  // callback edits the struct in place and returns 0 or an errno, which becomes a -1 result. An
  // argument that cannot be resolved gives EFAULT without calling it. Ioctl calls this with the
  // mutex held, so a callback must not lock it again.
  template <typename T, typename F>
  gboolean With(UMockdevIoctlClient* client, F&& answer) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
    if (data == nullptr) {
      if (error) g_error_free(error);
      Answer(client, -1, EFAULT);
      return TRUE;
    }
    const int failure = answer(reinterpret_cast<T*>(data->data));
    Answer(client, failure == 0 ? 0 : -1, failure);
    g_object_unref(data);
    return TRUE;
  }

  // A descriptor closed in the client is seen here a moment later, while a driver sees the close
  // before close() returns: a change refused for another descriptor is looked at again after
  // that moment before the card answers EBUSY.
  struct Deferred {
    State* state;
    UMockdevIoctlClient* client;
  };
  // Second look at a change that was put off. Passing true for settled makes the answer final, so
  // a request is delayed at most once. The reference is dropped after Ioctl has let go of the
  // mutex, because the client's end may take it.
  static gboolean OnDeferred(gpointer data) {
    auto* deferred = static_cast<Deferred*>(data);
    deferred->state->Ioctl(deferred->client, true);
    g_object_unref(deferred->client);
    delete deferred;
    return G_SOURCE_REMOVE;
  }

  // Answers one ioctl under the lock, so each sees and leaves a consistent card. settled is false
  // on arrival and true when OnDeferred brings the request back.
  gboolean Ioctl(UMockdevIoctlClient* client, bool settled) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::lock_guard lock(mutex);
    if (unplugged) {
      Answer(client, -1, ENODEV);
      return TRUE;
    }
    const bool refused_while_streaming =
        request == VIDIOC_S_INPUT || request == VIDIOC_S_STD || request == VIDIOC_S_FMT;
    if (!settled && refused_while_streaming && model.busy_while_streaming && OtherStreams(client)) {
      // The client stays blocked in its ioctl meanwhile, but the lock is released and other
      // requests go on. The Deferred holds a reference to keep the client alive until the timer
      // fires.
      GSource* source = g_timeout_source_new(static_cast<guint>(kCloseSettles.count()));
      g_source_set_callback(
          source, &State::OnDeferred,
          new Deferred{this, static_cast<UMockdevIoctlClient*>(g_object_ref(client))}, nullptr);
      // Attached to the context of the thread handling this signal, so the second look runs where
      // the first did.
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
      return TRUE;
    }
    switch (request) {
      case VIDIOC_QUERYCAP:
        return With<v4l2_capability>(client, [&](v4l2_capability* cap) {
          std::memset(cap, 0, sizeof *cap);
          Copy(cap->driver, "emulated");
          Copy(cap->card, model.card);
          Copy(cap->bus_info, "platform:emulated-" + std::to_string(number));
          cap->version = 0x00060100;
          // Read access is offered and streaming I/O is not, which sends clients to read();
          // VIDIOC_REQBUFS is refused below to match.
          cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
          cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
          return 0;
        });
      case VIDIOC_ENUMINPUT:
        return With<v4l2_input>(client, [&](v4l2_input* in) {
          // EINVAL past the last entry is how V4L2 ends a list; the other enumerations here do the
          // same.
          if (in->index >= model.inputs.size()) return EINVAL;
          const Input& offered = model.inputs[in->index];
          // Saved first because the memset clears the index the client passed in.
          const __u32 index = in->index;
          std::memset(in, 0, sizeof *in);
          in->index = index;
          Copy(in->name, offered.name);
          in->type = offered.type;
          in->std = model.standards ? (V4L2_STD_NTSC | V4L2_STD_PAL) : 0;
          if (offered.type == V4L2_INPUT_TYPE_TUNER) in->tuner = 0;
          return 0;
        });
      case VIDIOC_G_INPUT:
        return With<int>(client, [&](int* value) {
          *value = input;
          return 0;
        });
      case VIDIOC_S_INPUT:
        return With<int>(client, [&](int* value) {
          // A bad index gets EINVAL even on a busy card; only a valid change can be refused with
          // EBUSY.
          if (*value < 0 || *value >= static_cast<int>(model.inputs.size())) return EINVAL;
          if (model.busy_while_streaming && OtherStreams(client)) {
            ++busy_answers;
            return EBUSY;
          }
          input = *value;
          ++set_input_calls;
          return 0;
        });
      case VIDIOC_G_TUNER:
        return With<v4l2_tuner>(client, [&](v4l2_tuner* tuner) {
          const bool has_tuner =
              std::any_of(model.inputs.begin(), model.inputs.end(),
                          [](const Input& i) { return i.type == V4L2_INPUT_TYPE_TUNER; });
          if (!has_tuner || tuner->index != 0) return EINVAL;
          std::memset(tuner, 0, sizeof *tuner);
          Copy(tuner->name, "Television");
          tuner->type = V4L2_TUNER_ANALOG_TV;
          tuner->capability = V4L2_TUNER_CAP_NORM;
          tuner->rangehigh = 0xffffffff;
          return 0;
        });
      case VIDIOC_G_FREQUENCY:
        return With<v4l2_frequency>(client, [&](v4l2_frequency* frequency) {
          // Only the first input is looked at, so a model with a tuner must list it first for the
          // frequency to be answered.
          if (frequency->tuner != 0 || model.inputs.empty() ||
              model.inputs[0].type != V4L2_INPUT_TYPE_TUNER)
            return EINVAL;
          frequency->type = V4L2_TUNER_ANALOG_TV;
          frequency->frequency = 0;
          return 0;
        });
      case VIDIOC_ENUMSTD:
        // ENOTTY, not EINVAL, tells a client that the device knows no standards at all.
        if (!model.standards) return Fail(client, ENOTTY);
        return With<v4l2_standard>(client, [&](v4l2_standard* s) {
          const __u32 index = s->index;
          if (index > 1) return EINVAL;
          std::memset(s, 0, sizeof *s);
          s->index = index;
          s->id = index == 0 ? V4L2_STD_NTSC : V4L2_STD_PAL;
          Copy(s->name, index == 0 ? "NTSC" : "PAL");
          s->frameperiod = index == 0 ? v4l2_fract{1001, 30000} : v4l2_fract{1, 25};
          s->framelines = index == 0 ? 525 : 625;
          return 0;
        });
      case VIDIOC_G_STD:
        if (!model.standards) return Fail(client, ENOTTY);
        return With<v4l2_std_id>(client, [&](v4l2_std_id* id) {
          *id = standard;
          return 0;
        });
      case VIDIOC_S_STD:
        if (!model.standards) return Fail(client, ENOTTY);
        return With<v4l2_std_id>(client, [&](v4l2_std_id* id) {
          // Any NTSC or PAL bit selects the whole family, and PAL wins when both are present. A
          // set with neither, such as SECAM alone, is refused. The new standard changes the
          // picture's height and the frame period at once.
          v4l2_std_id wanted = 0;
          if (*id & V4L2_STD_NTSC) wanted = V4L2_STD_NTSC;
          if (*id & V4L2_STD_PAL) wanted = V4L2_STD_PAL;
          if (wanted == 0) return EINVAL;
          if (model.busy_while_streaming && OtherStreams(client)) {
            ++busy_answers;
            return EBUSY;
          }
          standard = wanted;
          return 0;
        });
      case VIDIOC_QUERYCTRL:
        return With<v4l2_queryctrl>(client, [&](v4l2_queryctrl* q) {
          // With the NEXT flag the answer is the lowest id above the given one, otherwise the
          // exact id. The model's list need not be sorted: among ids 7, 3 and 5, the next after 3
          // is 5. Past the highest id EINVAL ends the walk.
          const bool next = (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
          const __u32 id = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
          const emulated_card::Control* found = nullptr;
          for (const auto& c : model.controls)
            if ((next ? c.id > id : c.id == id) && (!found || c.id < found->id)) found = &c;
          if (!found) return EINVAL;
          std::memset(q, 0, sizeof *q);
          q->id = found->id;
          q->type = V4L2_CTRL_TYPE_INTEGER;
          Copy(q->name, found->name);
          q->minimum = found->minimum;
          q->maximum = found->maximum;
          q->step = found->step;
          q->default_value = found->default_value;
          return 0;
        });
      case VIDIOC_G_CTRL:
        return With<v4l2_control>(client, [&](v4l2_control* c) {
          const auto at = controls.find(c->id);
          if (at == controls.end()) return EINVAL;
          c->value = at->second;
          return 0;
        });
      case VIDIOC_S_CTRL:
        return With<v4l2_control>(client, [&](v4l2_control* c) {
          for (const auto& known : model.controls) {
            if (known.id != c->id) continue;
            // An out-of-range value is clamped, not refused, and the value kept is written back
            // for the client to see. The step is not applied.
            controls[c->id] = std::clamp(c->value, known.minimum, known.maximum);
            c->value = controls[c->id];
            return 0;
          }
          return EINVAL;
        });
      case VIDIOC_ENUM_FMT:
        return With<v4l2_fmtdesc>(client, [&](v4l2_fmtdesc* d) {
          if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= model.formats.size())
            return EINVAL;
          const std::uint32_t format = model.formats[d->index];
          d->pixelformat = format;
          d->flags = format == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
          Copy(d->description, format == V4L2_PIX_FMT_YUYV    ? "YUYV 4:2:2"
                               : format == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG"
                               : format == V4L2_PIX_FMT_BGR24 ? "24-bit BGR 8-8-8"
                                                              : "24-bit RGB 8-8-8");
          return 0;
        });
      case VIDIOC_ENUM_FRAMESIZES:
        return With<v4l2_frmsizeenum>(client, [&](v4l2_frmsizeenum* s) {
          // Each offered format has exactly one size, the current one, so only index 0 exists.
          if (s->index != 0 || !Offers(s->pixel_format)) return EINVAL;
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete.width = static_cast<__u32>(Width());
          s->discrete.height = static_cast<__u32>(Height());
          return 0;
        });
      case VIDIOC_ENUM_FRAMEINTERVALS:
        return With<v4l2_frmivalenum>(client, [&](v4l2_frmivalenum* f) {
          if (f->index != 0 || !Offers(f->pixel_format) ||
              f->width != static_cast<__u32>(Width()) || f->height != static_cast<__u32>(Height()))
            return EINVAL;
          f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          f->discrete = !model.standards            ? v4l2_fract{1, 30}
                        : (standard & V4L2_STD_PAL) ? v4l2_fract{1, 25}
                                                    : v4l2_fract{1001, 30000};
          return 0;
        });
      case VIDIOC_G_FMT:
        return With<v4l2_format>(client, [&](v4l2_format* f) {
          if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
          FillFormat(&f->fmt.pix);
          return 0;
        });
      case VIDIOC_TRY_FMT:
      case VIDIOC_S_FMT:
        return With<v4l2_format>(client, [&](v4l2_format* f) {
          if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
          // An unknown format is replaced by the model's first, and FillFormat overwrites the size
          // asked for with the card's own. The client must read the struct back to learn what it
          // got.
          const std::uint32_t wanted =
              Offers(f->fmt.pix.pixelformat) ? f->fmt.pix.pixelformat : model.formats.front();
          if (request == VIDIOC_S_FMT) {
            if (model.busy_while_streaming && OtherStreams(client)) {
              ++busy_answers;
              return EBUSY;
            }
            fourcc = wanted;
            FillFormat(&f->fmt.pix);
            return 0;
          }
          // FillFormat works from fourcc, so the wanted format is put there briefly and then taken
          // back. The lock keeps the pacer from drawing a frame in it.
          const std::uint32_t kept = fourcc;
          fourcc = wanted;
          FillFormat(&f->fmt.pix);
          fourcc = kept;
          return 0;
        });
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM:
        // Getting and setting give the same answer: a requested rate is ignored and the actual one
        // reported.
        return With<v4l2_streamparm>(client, [&](v4l2_streamparm* p) {
          if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
          std::memset(&p->parm, 0, sizeof p->parm);
          p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
          p->parm.capture.timeperframe = !model.standards            ? v4l2_fract{1, 30}
                                         : (standard & V4L2_STD_PAL) ? v4l2_fract{1, 25}
                                                                     : v4l2_fract{1001, 30000};
          p->parm.capture.readbuffers = 2;
          return 0;
        });
      case VIDIOC_CROPCAP:
        return With<v4l2_cropcap>(client, [&](v4l2_cropcap* c) {
          if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
          c->bounds = {0, 0, static_cast<__u32>(Width()), static_cast<__u32>(Height())};
          c->defrect = c->bounds;
          c->pixelaspect = {1, 1};
          return 0;
        });
      case VIDIOC_REQBUFS:
      case VIDIOC_ENUMAUDIO:
      case VIDIOC_G_AUDIO:
        return Fail(client, EINVAL);
      // ENOTTY is the usual answer of a driver to an ioctl it does not implement.
      default:
        return Fail(client, ENOTTY);
    }
  }

  gboolean Fail(UMockdevIoctlClient* client, int error) {
    Answer(client, -1, error);
    return TRUE;
  }

  // An opened descriptor is entered as not yet reading, so it blocks nobody's changes until its
  // first read.
  void Connected(UMockdevIoctlClient* client) {
    {
      std::lock_guard lock(mutex);
      streaming[client] = false;
      ++opens;
    }
    // Its connection may end and the client go before any notice of it arrives: the client's
    // end is what counts.
    g_object_weak_ref(G_OBJECT(client), &State::OnClientGone, this);
  }

  // Runs on whichever thread drops the last reference, the pacer included. The client is already
  // being torn down, so its pointer serves only as the key to erase.
  static void OnClientGone(gpointer user, GObject* client) {
    State* state = static_cast<State*>(user);
    std::lock_guard lock(state->mutex);
    state->streaming.erase(reinterpret_cast<UMockdevIoctlClient*>(client));
  }
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<State*>(user)->Ioctl(client, false);
  }
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<State*>(user)->Read(client);
  }
  static void OnClient(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    static_cast<State*>(user)->Connected(client);
  }
};

// Builds the card in the order its parts depend on each other: state, testbed device, handler with
// its signals, then the attachment that lets clients reach it. The model must offer at least one
// format, since the first becomes the current one. Throws std::runtime_error when the device
// cannot be added or attached.
Card::Card(CardModel model, int number) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.model = std::move(model);
  s.number = number;
  s.path = "/dev/video" + std::to_string(number);
  s.fourcc = s.model.formats.front();
  for (const auto& control : s.model.controls) s.controls[control.id] = control.default_value;
  // Gives the first inputs different pictures, 0, 20, 40, 60, 80 and 100 percent dark, so a test
  // can tell from a frame which input it came from. Input 2 at 480 rows has 192 dark ones.
  for (int i = 0; i < kMaxInputs; ++i) s.dark_percent.push_back(std::min(i * 20, 100));

  s.testbed = umockdev_testbed_new();
  const std::string n = std::to_string(number);
  // A umockdev device record: P is the sysfs path, N the node under /dev, E the udev properties
  // and A the sysfs attributes. The minor number repeats the card's number.
  const std::string description = "P: /devices/platform/emulated-card." + n + "/video4linux/video" +
                                  n + "\nN: video" + n + "\nE: DEVNAME=/dev/video" + n +
                                  "\nE: SUBSYSTEM=video4linux\nE: MAJOR=81\nE: MINOR=" + n +
                                  "\nA: dev=81:" + n + "\nA: name=" + s.model.card + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(s.testbed, description.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot add the emulated card: " + message);
  }
  s.handler = umockdev_ioctl_base_new();
  // Connected before the attachment, so no client can arrive without being seen by Connected.
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(&State::OnIoctl), &s);
  g_signal_connect(s.handler, "handle-read", G_CALLBACK(&State::OnRead), &s);
  g_signal_connect(s.handler, "client-connected", G_CALLBACK(&State::OnClient), &s);
  if (!umockdev_testbed_attach_ioctl(s.testbed, s.path.c_str(), s.handler, &error)) {
    const std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot attach the emulated card: " + message);
  }
  // The catch-all handler answers every other device node (the lens line's pseudo-terminal
  // among them) with ENOTTY; without it they are the real ones.
  gchar* root = umockdev_testbed_get_root_dir(s.testbed);
  const std::string root_dir = root;
  g_free(root);
  unlink((root_dir + "/ioctl/_default").c_str());
  // The node is a pseudo-terminal: one byte in it makes poll() say a frame can be read, as a
  // driver's poll does; the reads themselves come here.
  const int master = umockdev_testbed_get_dev_fd(s.testbed, s.path.c_str());
  if (master >= 0) {
    const char byte = 0;
    if (write(master, &byte, 1) != 1) std::perror("emulated card: poll byte");
  }
  // Started last: the thread uses the state at once, and a constructor that throws earlier leaves
  // no running thread behind.
  s.pacer = std::thread([&s] { s.Pace(); });
}

// The pacer goes first, ending the reads still waiting; only then are the device and the handler
// taken down.
Card::~Card() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
  }
  s.pacer.join();
  {
    std::lock_guard lock(s.mutex);
    // Clients may outlive the card. Without this their end would call OnClientGone with a State
    // that no longer exists.
    for (const auto& entry : s.streaming)
      g_object_weak_unref(G_OBJECT(entry.first), &State::OnClientGone, &s);
    s.streaming.clear();
  }
  umockdev_testbed_detach_ioctl(s.testbed, s.path.c_str(), nullptr);
  g_object_unref(s.testbed);
  g_object_unref(s.handler);
}

std::string Card::Path() const {
  return state_->path;
}
const CardModel& Card::Model() const {
  return state_->model;
}

// Takes effect from the next frame. An input outside the prepared entries, negative ones included,
// throws std::out_of_range. On an MJPEG card a new picture can also change the frame size the
// client was told.
void Card::SetPicture(int input, int dark_percent) {
  std::lock_guard lock(state_->mutex);
  state_->dark_percent.at(static_cast<std::size_t>(input)) = dark_percent;
}

int Card::CurrentInput() const {
  std::lock_guard lock(state_->mutex);
  return state_->input;
}
v4l2_std_id Card::CurrentStandard() const {
  std::lock_guard lock(state_->mutex);
  return state_->standard;
}
// Gives the value as clamped by VIDIOC_S_CTRL, or -1 when the model has no such control.
int Card::Control(std::uint32_t id) const {
  std::lock_guard lock(state_->mutex);
  const auto at = state_->controls.find(id);
  return at == state_->controls.end() ? -1 : at->second;
}
// Counts the changes that were accepted, including one to the input already selected.
int Card::SetInputCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->set_input_calls;
}
int Card::BusyAnswers() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy_answers;
}
std::uint64_t Card::FramesServed() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

int Card::Opens() const {
  std::lock_guard lock(state_->mutex);
  return state_->opens;
}

// Counts descriptors that began to read, once each: to raise it again a client has to open the
// device anew.
int Card::StreamStarts() const {
  std::lock_guard lock(state_->mutex);
  return state_->stream_starts;
}

// Moves the node aside, so a new open finds no device, and sets the flag that makes descriptors
// already open answer ENODEV. The wake-up ends the waiting reads without waiting for the next
// frame time.
void Card::Unplug() {
  State& s = *state_;
  gchar* root = umockdev_testbed_get_root_dir(s.testbed);
  const std::string node = std::string(root) + "/dev/video" + std::to_string(s.number);
  g_free(root);
  std::lock_guard lock(s.mutex);
  std::rename(node.c_str(), (node + ".unplugged").c_str());
  s.unplugged = true;
  s.wake.notify_all();
}

// Puts the node back under its old name. The controls return to their defaults as after a power
// loss, while the input, standard, format and counters stay as they were.
void Card::Plug() {
  State& s = *state_;
  gchar* root = umockdev_testbed_get_root_dir(s.testbed);
  const std::string node = std::string(root) + "/dev/video" + std::to_string(s.number);
  g_free(root);
  std::lock_guard lock(s.mutex);
  std::rename((node + ".unplugged").c_str(), node.c_str());
  for (const auto& control : s.model.controls) s.controls[control.id] = control.default_value;
  s.unplugged = false;
  s.wake.notify_all();
}

// Holds back frames only: ioctls are still answered and the node stays in place, unlike after
// Unplug.
void Card::Stall(bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stalled;
  state_->wake.notify_all();
}

}  // namespace emulated_card
