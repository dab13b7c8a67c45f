#pragma once
// The GStreamer side of a source: one pipeline from the source to an appsink that delivers raw
// BGRx frames, or a decoder's own 4:2:0 frames untouched. Elements are made by factory and
// configured by property, so no source text is ever parsed as pipeline syntax.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cardlib/failure.h"
#include "cardlib/frame.h"
#include "cardlib/frame_slot.h"
#include "cardlib/picture.h"
#include "cardlib/source_text.h"

typedef struct _GstElement GstElement;

namespace cardlib {

struct PipelineWatch;
class FifoStream;

// Initialises GStreamer once per process.
bool EnsureGstInit(Failure* error);

// Whether videotestsrc knows a pattern of that name (GStreamer must be initialised).
bool IsKnownTestPattern(const std::string& name);

// How many indices an image sequence may start at (0, 1, ...), as cameras and tools number their
// first image differently.
inline constexpr int kSequenceFirstIndices = 5;
// The index of a sequence's first image: the lowest of those indices whose file passes
// access(2) with `access_mode`; -1 when none does.
int FirstSequenceIndex(const std::string& pattern, int access_mode);
// The names videotestsrc knows, comma separated (GStreamer must be initialised).
std::string TestPatternNames();

// Reads the picture in the file at `path` (whatever its name says: its content decides how),
// turned upright, keeping the pixels `settings` take from it. False, with a reason that names
// the file, when nothing of it decodes.
bool ReadPicture(const std::string& path, const ConvertSettings& settings, Picture* picture,
                 Failure* error);

class Pipeline {
 public:
  // How the sink hands frames on. `newest_only`: it keeps only the newest frame (live sources);
  // otherwise it holds frames back until they are pulled. `clocked`: frames leave at their
  // timestamps (files played in real time).
  struct SinkPacing {
    bool newest_only = false;
    bool clocked = false;
  };
  // Errors and the reason of a failure are reported to `slot`, which must outlive the pipeline.
  // `fifo`: the FIFO a file source names, held open across the pipelines that read it.
  static std::unique_ptr<Pipeline> Create(const SourceChoice& choice, SinkPacing pacing,
                                          FrameSlot* slot, Failure* error,
                                          std::shared_ptr<FifoStream> fifo = nullptr);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool Start(Failure* error);
  // Stops streaming; a Pull waiting at that moment returns at once.
  void Stop();

  // How long a producer waits for the sink at a time, so that a stop is noticed between waits.
  static constexpr std::chrono::milliseconds kPullSlice{100};
  // The next frame, or nullptr when none came within `timeout`.
  FramePtr Pull(std::chrono::milliseconds timeout);
  // The sink has seen the end of the stream.
  bool AtEnd() const;

 private:
  Pipeline(GstElement* pipeline, GstElement* sink, FrameSlot* slot);

  GstElement* pipeline_;
  GstElement* sink_;
  FrameSlot* slot_;
  // What the bus and the decoders' callbacks share; outlives the pipeline's threads.
  std::unique_ptr<PipelineWatch> watch_;
  int fifo_fd_ = -1;  // a FIFO opened without blocking, read through fdsrc; closed last
  std::shared_ptr<FifoStream> fifo_stream_;  // or the FIFO read by one pipeline after another
  bool whole_conversion_logged_ = false;     // Pull's one debug line on the slower road
};

}  // namespace cardlib
