#include "cardlib/session.h"
#include "cardlib/kx_formats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cardlib/fifo_stream.h"
#include "cardlib/image_probe.h"
#include "cardlib/network_uri.h"
#include "cardlib/sample_grid.h"
#include "cardlib/start_cancel.h"

#include "cardlib/v4l2_device.h"
#include "cardlib/waits.h"

namespace cardlib {
namespace {

using std::chrono::milliseconds;

// Said when the device refuses an input or a standard because another program streams from it.
constexpr const char* kDeviceBusy = "the device is busy: another program is capturing from it";
// A live source quiet for this long, or for this many of its own frame periods when it is slower,
// is reported as stalled; one that has delivered a single frame has not shown its rate yet and
// is given as long as a start.
constexpr milliseconds kStallAfter{1000};
constexpr int kStallPeriods = 3;
// How far past a missing image a later one still makes the end a gap.
constexpr int kGapLookAhead = 1000;
constexpr milliseconds kFirstGrabTimeout{1000};
constexpr milliseconds kGrabTimeout{500};
// A renderer's frame is width * height * 3 bytes; anything larger is certainly a mistake.
constexpr int kMaxRendererSide = 8192;

constexpr std::chrono::nanoseconds kNtscPeriod{1'000'000'000LL * kx::kNtscRateDenominator /
                                               kx::kNtscRateNumerator};
constexpr std::chrono::nanoseconds kPalPeriod{40'000'000};  // 25 frames/s

FramePacer::Producer RendererProducer(const SourceConfig& config) {
  return [config](FramePtr* out) {
    const int stride = config.renderer_width * 3;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(config.renderer_height));
    config.renderer(config.renderer_user, pixels->data(), config.renderer_width,
                    config.renderer_height, stride);
    auto frame = std::make_shared<Frame>();
    frame->view = {pixels->data(), config.renderer_width, config.renderer_height, stride,
                   PixelOrder::kRGB};
    frame->keep_alive = std::move(pixels);
    *out = std::move(frame);
    return FramePacer::Produced::kFrame;
  };
}

// Where an image sequence that ended stops: the first file missing after its first image, when
// a later one is there (a gap), or an empty text at its natural end.
std::string SequenceGap(const std::string& pattern) {
  int index = FirstSequenceIndex(pattern, F_OK);
  if (index < 0) return {};
  while (access(FormatSequencePath(pattern, index).c_str(), F_OK) == 0) ++index;
  for (int later = index + 1; later <= index + kGapLookAhead; ++later)
    if (access(FormatSequencePath(pattern, later).c_str(), F_OK) == 0)
      return FormatSequencePath(pattern, index);
  return {};
}

FramePacer::Producer PipelineProducer(Pipeline* pipeline) {
  return [pipeline](FramePtr* out) {
    *out = pipeline->Pull(Pipeline::kPullSlice);
    if (*out) return FramePacer::Produced::kFrame;
    return pipeline->AtEnd() ? FramePacer::Produced::kEnded : FramePacer::Produced::kNone;
  };
}

// A picture shown for this long is shown for 1/10 s instead, as browsers do: such delays were
// written by tools that meant "as fast as possible".
constexpr int kShortestGifDelay = 1;
constexpr int kGifDelayInstead = 10;

// An animated picture: each picture for its own delay, paced here (the decoders' timestamps
// are not to be trusted), then the end, also when its decoder would loop.
FramePacer::Producer AnimationProducer(Pipeline* pipeline, std::vector<int> delays, bool paced) {
  using Clock = std::chrono::steady_clock;
  std::size_t shown = 0;
  Clock::time_point due{};
  return [=](FramePtr* out) mutable {
    if (paced && shown > 0) {
      const Clock::time_point now = Clock::now();
      if (now < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, Pipeline::kPullSlice));
        return FramePacer::Produced::kNone;
      }
    }
    if (shown >= delays.size()) return FramePacer::Produced::kEnded;
    *out = pipeline->Pull(Pipeline::kPullSlice);
    if (!*out)
      return pipeline->AtEnd() ? FramePacer::Produced::kEnded : FramePacer::Produced::kNone;
    int delay = delays[shown++];
    if (delay <= kShortestGifDelay) delay = kGifDelayInstead;
    const Clock::time_point now = Clock::now();
    // After a stall, go on from now instead of catching up.
    due = (shown == 1 || due + std::chrono::milliseconds(delay * 10) < now) ? now : due;
    due += std::chrono::milliseconds(delay * 10);
    return FramePacer::Produced::kFrame;
  };
}

bool IsFifo(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

std::unique_ptr<Session> Session::Open(const SourceConfig& config, bool ntsc,
                                       const ConvertSettings& settings, Failure* error) {
  std::unique_ptr<Session> session(new Session(config));
  session->ntsc_ = ntsc;
  session->picture_settings_ = settings;
  DeviceChoices& device = *session->device_;
  if (!config.video_input.empty()) device.input = config.video_input;
  device.ntsc = ntsc;
  device.standard_chosen = config.standard_chosen;
  if (!session->Start(error)) return nullptr;
  return session;
}

Session::~Session() {
  StopStreaming();
}

bool Session::IsDevice() const {
  return config_.renderer == nullptr && config_.choice.kind == SourceKind::kDevice;
}

std::chrono::nanoseconds Session::Period() const {
  return ntsc_ ? kNtscPeriod : kPalPeriod;
}

bool Session::Start(Failure* error) {
  FramePacer::Mode mode;
  FramePacer::Producer producer;
  if (config_.renderer != nullptr) {
    if (config_.renderer_width <= 0 || config_.renderer_height <= 0 ||
        config_.renderer_width > kMaxRendererSide || config_.renderer_height > kMaxRendererSide) {
      error->Set("the in-process source has an invalid frame size", kxeOther);
      return false;
    }
    mode = config_.unpaced ? FramePacer::Mode::kDemand : FramePacer::Mode::kTick;
    producer = RendererProducer(config_);
  } else if (!StartPipelineSource(&mode, &producer, error)) {
    return false;
  }
  pacer_ = std::make_unique<FramePacer>(mode, std::move(producer), &slot_, Period(), lossless_);
  if (!StartStreaming(error)) {
    StopStreaming();
    return false;
  }
  if (pacer_->mode() == FramePacer::Mode::kDemand) {
    pacer_->Request();
    requested_ = true;
  }
  if (WaitForFirstFrame(error)) return true;
  StopStreaming();
  return false;
}

bool Session::StartPipelineSource(FramePacer::Mode* mode, FramePacer::Producer* producer,
                                  Failure* error) {
  if (!EnsureGstInit(error)) return false;
  const SourceChoice& choice = config_.choice;
  const bool network = choice.kind == SourceKind::kUri && IsNetworkUri(choice.location);
  // A FIFO's writer is live too: what waited in the pipe while the station was busy is stale.
  const bool fifo = choice.kind == SourceKind::kFile && IsFifo(choice.location);
  const bool file =
      (choice.kind == SourceKind::kFile || choice.kind == SourceKind::kUri) && !network;
  if (choice.kind == SourceKind::kStill) return StartStill(mode, producer, error);
  if (choice.kind == SourceKind::kSequence) return StartSequence(mode, producer, error);
  if (choice.kind == SourceKind::kAnimation) {
    const std::vector<int> delays = GifDelays(choice.location);
    lossless_ = !config_.unpaced;
    *mode = config_.unpaced ? FramePacer::Mode::kDemand : FramePacer::Mode::kFollow;
    pipeline_ = Pipeline::Create(choice, Pipeline::SinkPacing{}, &slot_, error);
    if (!pipeline_) return false;
    *producer = AnimationProducer(pipeline_.get(), delays, !config_.unpaced);
    return true;
  }
  if (choice.kind == SourceKind::kDevice || network || fifo) {
    // Live: it paces itself, unpaced means nothing to it, and the newest frame wins.
    *mode = FramePacer::Mode::kFollow;
    const Pipeline::SinkPacing pacing{.newest_only = true, .clocked = false};
    std::shared_ptr<DeviceChoices> device;
    if (choice.kind == SourceKind::kDevice) {
      device = device_;
      device->controls = FindPictureControls(choice.location);
    }
    // A FIFO stays open from the first pipeline to the end: its writer dies without a reader.
    std::shared_ptr<FifoStream> stream =
        fifo ? std::make_shared<FifoStream>(choice.location) : nullptr;
    live_ = std::make_unique<LiveSource>(
        [choice, pacing, device, stream](FrameSlot* faults,
                                         Failure* failure) -> std::unique_ptr<Pipeline> {
          if (device && !ApplyDeviceChoices(choice.location, device.get(), failure)) return nullptr;
          return Pipeline::Create(choice, pacing, faults, failure, stream);
        },
        &slot_, !fifo);
    LiveSource* live = live_.get();
    *producer = [live](FramePtr* out) { return live->Next(out); };
    return true;
  }
  // Sources of a known length lose no frame when paced; unpaced, demand mode loses none.
  lossless_ = !config_.unpaced && file;
  if (config_.unpaced) {
    *mode = FramePacer::Mode::kDemand;
  } else {
    *mode = file ? FramePacer::Mode::kFollow : FramePacer::Mode::kTick;
  }
  const Pipeline::SinkPacing pacing{.newest_only = false, .clocked = file && !config_.unpaced};
  pipeline_ = Pipeline::Create(choice, pacing, &slot_, error);
  if (!pipeline_) return false;
  *producer = PipelineProducer(pipeline_.get());
  return true;
}

bool Session::StartStill(FramePacer::Mode* mode, FramePacer::Producer* producer, Failure* error) {
  Picture picture;
  if (!ReadPicture(LocalPath(config_.choice.location), PictureSettings(), &picture, error))
    return false;
  Warn(picture.warning);
  still_ = picture.frame;
  *mode = config_.unpaced ? FramePacer::Mode::kDemand : FramePacer::Mode::kTick;
  // Read once (again only for settings that take other pixels), shown again on every tick.
  *producer = [this](FramePtr* out) {
    std::lock_guard lock(pictures_mutex_);
    *out = still_;
    return FramePacer::Produced::kFrame;
  };
  return true;
}

ConvertSettings Session::PictureSettings() {
  std::lock_guard lock(pictures_mutex_);
  return picture_settings_;
}

bool Session::ConvertAgain(const Frame& frame, const ConvertSettings& settings, std::uint8_t* bits,
                           Failure* error) {
  // A still already read again for these settings, while this older copy waited in the slot.
  FramePtr still;
  {
    std::lock_guard lock(pictures_mutex_);
    if (still_ && still_.get() != &frame && still_->picture == frame.picture) still = still_;
  }
  if (still && converter_.Convert(still->view, settings, bits)) return true;
  Picture picture;
  Failure failure;
  if (frame.picture.empty() || !ReadPicture(frame.picture, settings, &picture, &failure)) {
    // The file went or changed since: the picture can no longer be shown as it was.
    if (failure.empty()) failure.Set("the frame lacks pixels the settings take", kxeOther);
    slot_.End(failure.reason, failure.kind);
    *error = failure;
    return false;
  }
  {
    std::lock_guard lock(pictures_mutex_);
    if (still_ && still_->picture == frame.picture) still_ = picture.frame;
  }
  if (converter_.Convert(picture.frame->view, settings, bits)) return true;
  error->Set("the picture '" + frame.picture + "' changed while it was read", kxeUnreadable);
  return false;
}

bool Session::StartSequence(FramePacer::Mode* mode, FramePacer::Producer* producer,
                            Failure* error) {
  const std::string pattern = config_.choice.location;
  const int first = FirstSequenceIndex(pattern, R_OK);
  if (first < 0) {
    error->Set("no image of the sequence '" + pattern + "' at index 0 to " +
                   std::to_string(kSequenceFirstIndices - 1) + ": " +
                   FormatSequencePath(pattern, 0) + " cannot be read",
               kxeNotFound);
    return false;
  }
  // Every image counts: none is lost when paced, and unpaced demand mode loses none.
  lossless_ = !config_.unpaced;
  *mode = config_.unpaced ? FramePacer::Mode::kDemand : FramePacer::Mode::kTick;
  int index = first;
  *producer = [this, pattern, index](FramePtr* out) mutable {
    const std::string path = FormatSequencePath(pattern, index);
    if (access(path.c_str(), F_OK) != 0) {
      const std::string missing = SequenceGap(pattern);
      if (!missing.empty())
        slot_.End("the image sequence stops at a gap: '" + missing + "' is missing", kxeNotFound);
      return FramePacer::Produced::kEnded;
    }
    Picture picture;
    Failure failure;
    if (!ReadPicture(path, PictureSettings(), &picture, &failure)) {
      // The images before it were all taken: the run ends here, naming this one.
      slot_.End(failure.reason, failure.kind);
      return FramePacer::Produced::kEnded;
    }
    Warn(picture.warning);
    *out = std::move(picture.frame);
    ++index;
    return FramePacer::Produced::kFrame;
  };
  return true;
}

void Session::Warn(const std::string& warning) {
  if (warning.empty()) return;
  std::lock_guard lock(warnings_mutex_);
  warnings_.push_back(warning);
}

bool Session::TakeWarning(std::string* warning) {
  std::lock_guard lock(warnings_mutex_);
  if (warnings_.empty()) return false;
  *warning = std::move(warnings_.front());
  warnings_.pop_front();
  return true;
}

bool Session::WaitForFirstFrame(Failure* error) {
  // The first frame stays in the slot for the first grab. The wait gives up early when the
  // program is asked to end.
  const std::chrono::milliseconds first_frame_limit = waits::Of(waits::Wait::kStart);
  const FrameSlot::Clock::time_point deadline = FrameSlot::Clock::now() + first_frame_limit;
  while (true) {
    const FrameSlot::Clock::time_point slice =
        std::min(deadline, FrameSlot::Clock::now() + kCancelSlice);
    switch (slot_.WaitPublished(slice)) {
      case FrameSlot::Wait::kFrame:
        return true;
      case FrameSlot::Wait::kEnded:
        *error = slot_.EndReason();
        if (error->reason == kEndOfStream)
          error->Set("the source ended before its first frame", kxeUnreadable);
        return false;
      case FrameSlot::Wait::kTimedOut:
        break;
    }
    if (WaitsCancelled()) {
      error->Set("the start was cancelled", kxeOther);
      return false;
    }
    if (FrameSlot::Clock::now() >= deadline) {
      error->Set("no frame from the source within " + waits::Said(first_frame_limit), kxeOther);
      return false;
    }
  }
}

bool Session::Stalled(std::string* problem) const {
  if (!live_) return false;
  const std::chrono::nanoseconds period = live_->Period();
  const FrameSlot::Clock::duration limit =
      period.count() == 0
          ? FrameSlot::Clock::duration(waits::Of(waits::Wait::kStart))
          : std::max<FrameSlot::Clock::duration>(kStallAfter, kStallPeriods * period);
  if (FrameSlot::Clock::now() - slot_.LastPublished() < limit) return false;
  *problem = live_->Problem();
  return true;
}

bool Session::StartStreaming(Failure* error) {
  if (pipeline_ && !pipeline_->Start(error)) return false;
  if (live_ && !live_->Open(error)) return false;
  pacer_->Start();
  return true;
}

void Session::StopStreaming() {
  // Stopping the pipeline releases a producer waiting on the sink; the thread is told first so
  // that it does not wait again.
  if (pacer_) pacer_->RequestStop();
  if (pipeline_) pipeline_->Stop();
  if (pacer_) pacer_->Stop();
  if (live_) live_->Close();
}

bool Session::Grab(const ConvertSettings& settings, std::uint8_t* bits, Failure* error) {
  FramePtr frame;
  // Unpaced: frames are made on demand, one ahead, so that the next one is being made while the
  // caller works on this one. Only one is ever asked for and not yet taken: a second would
  // replace the first in the slot before the caller took it, and a frame would be lost.
  const bool demand = pacer_->mode() == FramePacer::Mode::kDemand;
  if (demand && !requested_ && !slot_.HasNewer(seen_)) {
    pacer_->Request();
    requested_ = true;
  }
  const milliseconds timeout = grabbed_ ? kGrabTimeout : kFirstGrabTimeout;
  switch (WaitNewerUnlessCancelled(slot_, &seen_, FrameSlot::Clock::now() + timeout, &frame)) {
    case FrameSlot::Wait::kFrame:
      if (demand) {
        pacer_->Request();  // the one this frame answered is taken: ask for the next
        requested_ = true;
      }
      if (frame->view.grid != nullptr) {
        std::lock_guard lock(pictures_mutex_);
        picture_settings_ = settings;
      }
      if (!converter_.Convert(frame->view, settings, bits) &&
          !ConvertAgain(*frame, settings, bits, error))
        return false;
      grabbed_ = true;
      return true;
    case FrameSlot::Wait::kEnded:
      // A caller that tries again at once must not spin: wait as long as a frame would take.
      std::this_thread::sleep_for(Period());
      *error = slot_.EndReason();
      return false;
    case FrameSlot::Wait::kTimedOut:
      error->Set("no frame from the source within " + std::to_string(timeout.count()) + " ms",
                 kxeOther);
      return false;
  }
  return false;
}

bool Session::ApplyDeviceChoices(const std::string& path, DeviceChoices* choices, Failure* error) {
  // A copy: the device may be slow to answer, and the caller's thread must not wait for it.
  std::unique_lock lock(choices->mutex);
  const std::string input_choice = choices->input;
  const bool ntsc = choices->ntsc;
  const bool standard_chosen = choices->standard_chosen;
  const Bchs bchs = choices->bchs;
  const DeviceControls controls = choices->controls;
  lock.unlock();
  // A card away now takes none of the choices; plugged in before the pipeline opens it, it would
  // stream at its own defaults for as long as it stays.
  if (!DeviceOpenable(path, error)) return false;
  std::string problem;
  int input = -1;
  // The input first: a card keeps a standard for each input.
  switch (SetDeviceInput(path, input_choice, &input, &problem)) {
    case DeviceChange::kNotOffered:
      error->Set(problem, kxeNotFound);
      return false;
    case DeviceChange::kBusy:
      error->Set(kDeviceBusy, kxeBusy);
      return false;
    case DeviceChange::kDone:
    case DeviceChange::kFailed:  // the pipeline says why it cannot open the device
      break;
  }
  switch (SetDeviceStandard(path, ntsc, &problem)) {
    case DeviceChange::kNotOffered:
      // The stored standard means nothing to a camera; one the operator chose must be there.
      if (!standard_chosen) break;
      error->Set(problem, kxeNotFound);
      return false;
    case DeviceChange::kBusy:
      error->Set(kDeviceBusy, kxeBusy);
      return false;
    case DeviceChange::kDone:
    case DeviceChange::kFailed:
      break;
  }
  const int values[kPictureControls] = {bchs.brightness, bchs.contrast, bchs.hue, bchs.saturation};
  for (int i = 0; i < kPictureControls; ++i)
    if (controls[static_cast<std::size_t>(i)].offered)
      SetPictureControl(path, i, controls[static_cast<std::size_t>(i)], values[i]);
  return true;
}

void Session::SetStandard(bool ntsc) {
  ntsc_ = ntsc;
  if (pacer_) pacer_->SetPeriod(Period());
  if (!IsDevice()) return;
  {
    std::lock_guard lock(device_->mutex);
    device_->ntsc = ntsc;
  }
  std::string problem;
  ChangeDevice([&] { return SetDeviceStandard(config_.choice.location, ntsc, &problem); });
}

bool Session::SetInput(const std::string& choice, std::string* problem) {
  if (!IsDevice()) return true;
  std::string previous;
  {
    // Set each time the device is opened; asked again for the same, there is nothing to do.
    std::lock_guard lock(device_->mutex);
    previous = device_->input;
    if (previous == choice) return true;
    device_->input = choice;  // a restart around a busy device sets it from here
  }
  int input = -1;
  DeviceChange result = DeviceChange::kDone;
  ChangeDevice([&] {
    result = SetDeviceInput(config_.choice.location, choice, &input, problem);
    return result;
  });
  if (result != DeviceChange::kNotOffered) return true;
  std::lock_guard lock(device_->mutex);
  device_->input = previous;
  return false;
}

void Session::SetPictureControls(const Bchs& bchs) {
  if (!IsDevice()) return;
  DeviceControls controls;
  Bchs before;
  {
    std::lock_guard lock(device_->mutex);
    before = device_->bchs;
    device_->bchs = bchs;
    controls = device_->controls;
  }
  // Each opening set them all; only a change goes to the device.
  const int values[kPictureControls] = {bchs.brightness, bchs.contrast, bchs.hue, bchs.saturation};
  const int held[kPictureControls] = {before.brightness, before.contrast, before.hue,
                                      before.saturation};
  for (int i = 0; i < kPictureControls; ++i)
    if (controls[static_cast<std::size_t>(i)].offered && values[i] != held[i])
      SetPictureControl(config_.choice.location, i, controls[static_cast<std::size_t>(i)],
                        values[i]);
}

void Session::ReadPictureControls(Bchs* bchs) const {
  if (!IsDevice()) return;
  DeviceControls controls;
  {
    std::lock_guard lock(device_->mutex);
    controls = device_->controls;
  }
  int* values[kPictureControls] = {&bchs->brightness, &bchs->contrast, &bchs->hue,
                                   &bchs->saturation};
  for (int i = 0; i < kPictureControls; ++i)
    if (controls[static_cast<std::size_t>(i)].offered)
      GetPictureControl(config_.choice.location, i, controls[static_cast<std::size_t>(i)],
                        values[i]);
}

Bchs Session::SoftwarePicture(const Bchs& bchs) const {
  if (!IsDevice()) return bchs;
  constexpr int kUnchanged = 50;
  Bchs software = bchs;
  std::lock_guard lock(device_->mutex);
  int* values[kPictureControls] = {&software.brightness, &software.contrast, &software.hue,
                                   &software.saturation};
  for (int i = 0; i < kPictureControls; ++i)
    if (device_->controls[static_cast<std::size_t>(i)].offered) *values[i] = kUnchanged;
  return software;
}

void Session::ChangeDevice(const std::function<DeviceChange()>& change) {
  if (!IsDevice()) return;
  if (change() != DeviceChange::kBusy) return;
  // Some settings cannot change while the device streams: restart it around the change.
  StopStreaming();
  change();
  Failure failure;
  if (!StartStreaming(&failure)) slot_.End(failure.reason, failure.kind);
}

}  // namespace cardlib
