#pragma once
// A FIFO read by one pipeline after another (a live source built again after an error). Its
// writer must never find it without a reader, or it dies of SIGPIPE: the FIFO stays open from the
// first pipeline to the end, each pipeline reading a descriptor of its own opened before the one
// before it is let go. A multipart stream (MJPEG) read again after a failure is met in the middle
// of a part, where its demuxer finds no header and fails: a new pipeline skips to the next part.
#include <memory>
#include <mutex>
#include <string>

#include "cardlib/failure.h"

typedef struct _GstElement GstElement;

namespace cardlib {

// Opens the FIFO at `path` for reading without blocking: open() would wait for a writer, and a
// pipeline's start with it. -1 with the reason when it cannot be opened.
int OpenFifoReader(const std::string& path, Failure* error);

class FifoStream : public std::enable_shared_from_this<FifoStream> {
 public:
  explicit FifoStream(std::string path) : path_(std::move(path)) {}
  ~FifoStream();
  FifoStream(const FifoStream&) = delete;
  FifoStream& operator=(const FifoStream&) = delete;

  // A descriptor for the next pipeline (fdsrc reads it as fd://N), opened without blocking;
  // the one before is closed, its pipeline being gone. -1 with the reason when it cannot open.
  int OpenForPipeline(Failure* error);
  // Watches what `source` (the fdsrc of the pipeline just opened) reads: the first pipeline
  // learns whether the stream is multipart; a later one passes nothing before a part's start.
  void Watch(GstElement* source);

  // How far a part's start is looked for before the bytes are passed on as they are (the
  // writer began another kind of stream).
  static constexpr std::size_t kSearchLimit = 16u << 20;

  // What a pipeline's watch tells from the stream's first bytes, on its streaming thread.
  void Learn(bool multipart);

 private:
  bool ResumesInTheMiddle();

  const std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
  bool multipart_ = false;  // what the stream read so far is
  bool read_ = false;       // a pipeline has read from this writer's stream (the writer's)
};

}  // namespace cardlib
