#include "session.h"

#include <thread>
#include <vector>

#include "v4l2_device.h"

namespace cardlib {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstFrameTimeout{5000};
constexpr milliseconds kFirstGrabTimeout{1000};
constexpr milliseconds kGrabTimeout{500};
// How long a producer waits for the sink before it looks whether it should stop.
constexpr milliseconds kPullSlice{100};
// A renderer's frame is width * height * 3 bytes; anything larger is certainly a mistake.
constexpr int kMaxRendererSide = 8192;

constexpr std::chrono::nanoseconds kNtscPeriod{1'001'000'000LL / 30};  // 29.97 frames/s
constexpr std::chrono::nanoseconds kPalPeriod{40'000'000};             // 25 frames/s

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

FramePacer::Producer PipelineProducer(Pipeline* pipeline) {
  return [pipeline](FramePtr* out) {
    *out = pipeline->Pull(kPullSlice);
    if (*out) return FramePacer::Produced::kFrame;
    return pipeline->AtEnd() ? FramePacer::Produced::kEnded : FramePacer::Produced::kNone;
  };
}

}  // namespace

std::unique_ptr<Session> Session::Open(const SourceConfig& config, bool ntsc, Failure* error) {
  std::unique_ptr<Session> session(new Session(config));
  session->ntsc_ = ntsc;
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
  } else {
    if (!EnsureGstInit(error)) return false;
    const SourceKind kind = config_.choice.kind;
    const bool played = kind == SourceKind::kFile || kind == SourceKind::kUri;
    if (kind == SourceKind::kDevice) {
      mode = FramePacer::Mode::kFollow;  // a device paces itself; unpaced means nothing to it
    } else if (config_.unpaced) {
      mode = FramePacer::Mode::kDemand;
    } else {
      mode = played ? FramePacer::Mode::kFollow : FramePacer::Mode::kTick;
    }
    pipeline_ = Pipeline::Create(config_.choice, mode == FramePacer::Mode::kFollow, &slot_, error);
    if (!pipeline_) return false;
    producer = PipelineProducer(pipeline_.get());
  }
  pacer_ = std::make_unique<FramePacer>(mode, std::move(producer), &slot_, Period());
  if (!StartStreaming(error)) {
    StopStreaming();
    return false;
  }
  if (pacer_->mode() == FramePacer::Mode::kDemand) {
    pacer_->Request();
    requested_ = true;
  }

  // The first frame stays in the slot for the first grab.
  std::uint64_t probe = 0;
  FramePtr first;
  switch (slot_.WaitNewer(&probe, FrameSlot::Clock::now() + kFirstFrameTimeout, &first)) {
    case FrameSlot::Wait::kFrame:
      return true;
    case FrameSlot::Wait::kEnded:
      *error = slot_.EndReason();
      if (error->reason == kEndOfStream)
        error->Set("the source ended before its first frame", kxeUnreadable);
      break;
    case FrameSlot::Wait::kTimedOut:
      error->Set("no frame from the source within 5 seconds", kxeOther);
      break;
  }
  StopStreaming();
  return false;
}

bool Session::StartStreaming(Failure* error) {
  if (pipeline_ && !pipeline_->Start(error)) return false;
  pacer_->Start();
  return true;
}

void Session::StopStreaming() {
  // Stopping the pipeline releases a producer waiting on the sink; the thread is told first so
  // that it does not wait again.
  if (pacer_) pacer_->RequestStop();
  if (pipeline_) pipeline_->Stop();
  if (pacer_) pacer_->Stop();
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
  switch (slot_.WaitNewer(&seen_, FrameSlot::Clock::now() + timeout, &frame)) {
    case FrameSlot::Wait::kFrame:
      if (demand) {
        pacer_->Request();  // the one this frame answered is taken: ask for the next
        requested_ = true;
      }
      converter_.Convert(frame->view, settings, bits);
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

void Session::SetStandard(bool ntsc) {
  ntsc_ = ntsc;
  if (pacer_) pacer_->SetPeriod(Period());
  ChangeDevice([&] { return SetDeviceStandard(config_.choice.location, ntsc); });
}

void Session::SetInput(int input) {
  ChangeDevice([&] { return SetDeviceInput(config_.choice.location, input); });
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
