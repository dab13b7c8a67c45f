#include "cardlib/fifo_stream.h"

#include <gst/gst.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace cardlib {
namespace {

// A part's header starts with a line "--BOUNDARY" (at most 70 characters by MIME, some room
// given) followed by a "Content-" line.
constexpr std::size_t kBoundaryLine = 80;
constexpr std::string_view kContent = "content-";
// Enough of the bytes before a read to see a part start cut by it.
constexpr std::size_t kTail = 2 + kBoundaryLine + 1 + kContent.size() + 32;

enum class Start { kNo, kYes, kUndecided };

// Whether a part starts at `at`, a line's start.
Start PartStartsAt(std::string_view bytes, std::size_t at) {
  if (at + 2 > bytes.size()) return Start::kUndecided;
  if (bytes[at] != '-' || bytes[at + 1] != '-') return Start::kNo;
  std::size_t end = at + 2;
  while (end < bytes.size() && end - at < kBoundaryLine && bytes[end] != '\n') ++end;
  if (end == bytes.size()) return Start::kUndecided;
  if (bytes[end] != '\n') return Start::kNo;
  std::size_t boundary = end - at - 2;
  if (boundary > 0 && bytes[end - 1] == '\r') --boundary;
  if (boundary == 0) return Start::kNo;
  if (end + 1 + kContent.size() > bytes.size()) return Start::kUndecided;
  for (std::size_t i = 0; i < kContent.size(); ++i)
    if (g_ascii_tolower(bytes[end + 1 + i]) != kContent[i]) return Start::kNo;
  return Start::kYes;
}

}  // namespace

// What one pipeline's source has read, watched on its streaming thread.
struct PartSearch {
  std::shared_ptr<FifoStream> stream;
  bool learning;       // the stream's first bytes: only whether it is multipart is noted
  bool found = false;  // bytes pass as they are
  std::string tail;    // the last bytes dropped, in case a part's start was cut by the read
  bool tail_starts_line = true;
  std::size_t dropped = 0;

  // Takes `buffer` (owned); returns what passes on, or nullptr to drop it.
  GstBuffer* Take(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return buffer;
    const std::string_view data(reinterpret_cast<const char*>(map.data), map.size);
    if (learning) {
      const std::size_t first = data.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        stream->Learn(data.substr(first).starts_with("--"));
        found = true;
      }
      gst_buffer_unmap(buffer, &map);
      return buffer;
    }
    std::string joined = tail;
    joined.append(data);
    gst_buffer_unmap(buffer, &map);
    for (std::size_t at = 0; at < joined.size(); ++at) {
      if (at == 0 ? !tail_starts_line : joined[at - 1] != '\n') continue;
      const Start start = PartStartsAt(joined, at);
      if (start == Start::kUndecided) break;  // within the tail kept for the next read
      if (start == Start::kYes) return Pass(buffer, joined.substr(at));
    }
    dropped += joined.size() - tail.size();
    if (dropped > FifoStream::kSearchLimit) return Pass(buffer, joined);
    const std::size_t keep = std::min(kTail, joined.size());
    if (joined.size() > keep) tail_starts_line = joined[joined.size() - keep - 1] == '\n';
    tail = joined.substr(joined.size() - keep);
    gst_buffer_unref(buffer);
    return nullptr;
  }

  GstBuffer* Pass(GstBuffer* buffer, const std::string& bytes) {
    found = true;
    tail.clear();
    GstBuffer* rest = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_buffer_copy_into(rest, buffer, GST_BUFFER_COPY_FLAGS, 0, 0);
    GST_BUFFER_FLAG_SET(rest, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_unref(buffer);
    return rest;
  }
};

namespace {

GstPadProbeReturn OnSourceData(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* search = static_cast<PartSearch*>(data);
  if (search->found) return GST_PAD_PROBE_OK;
  GstBuffer* passed = search->Take(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = passed;
  if (passed == nullptr) return GST_PAD_PROBE_HANDLED;  // taken, and dropped here
  return GST_PAD_PROBE_OK;
}

void FreePartSearch(gpointer data) {
  delete static_cast<PartSearch*>(data);
}

}  // namespace

int OpenFifoReader(const std::string& path, Failure* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    error->Set("cannot open '" + path + "': " + std::strerror(cause), KindOfErrno(cause));
  }
  return fd;
}

FifoStream::~FifoStream() {
  if (fd_ >= 0) close(fd_);
}

int FifoStream::OpenForPipeline(Failure* error) {
  // A descriptor of the pipeline's own: reading on from the last one's position would keep the
  // end it may have seen. Opened before the last one is closed, so the writer always has one.
  const int fd = OpenFifoReader(path_, error);
  if (fd < 0) return -1;
  if (fd_ >= 0) {
    // Its writer gone and all it wrote read: whoever writes next starts a stream of their own.
    pollfd state{fd_, POLLIN, 0};
    if (poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) && !(state.revents & POLLIN)) {
      std::lock_guard lock(mutex_);
      read_ = false;
    }
    close(fd_);
  }
  fd_ = fd;
  return fd;
}

void FifoStream::Watch(GstElement* source) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (pad == nullptr) return;
  auto* search = new PartSearch{shared_from_this(), !ResumesInTheMiddle()};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnSourceData, search, FreePartSearch);
  gst_object_unref(pad);
}

bool FifoStream::ResumesInTheMiddle() {
  std::lock_guard lock(mutex_);
  return read_ && multipart_;
}

void FifoStream::Learn(bool multipart) {
  std::lock_guard lock(mutex_);
  read_ = true;
  multipart_ = multipart;
}

}  // namespace cardlib
