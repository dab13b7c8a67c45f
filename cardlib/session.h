#pragma once
// One opened source, from kxInit to kxExit: the pipeline (or the in-process renderer), the
// library thread that paces it, the newest-frame slot and the conversion into the caller's
// frame buffer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cardlib/frame_convert.h"
#include "cardlib/frame_pacer.h"
#include "cardlib/frame_slot.h"
#include "cardlib/kxconfig.h"
#include "cardlib/live_source.h"
#include "cardlib/pipeline.h"
#include "cardlib/source_text.h"
#include "cardlib/v4l2_device.h"

namespace cardlib {

struct SourceConfig {
  SourceChoice choice{SourceKind::kDevice, "/dev/video0"};
  kxFrameRenderer renderer = nullptr;  // when set, used instead of `choice`
  void* renderer_user = nullptr;
  int renderer_width = 0;
  int renderer_height = 0;
  bool unpaced = false;
  // For a device: the input by choice ("composite", "s-video", a number or a name; empty:
  // composite) and whether the standard was the operator's choice (then one the device does not
  // offer fails the start).
  std::string video_input;
  int video_standard = -1;  // 1 NTSC, 0 PAL; -1: the stored one
  bool standard_chosen = false;
};

// What is set on a device each time it is opened: a card that comes back (pulled out, its
// driver reloaded) comes back at its own defaults.
struct DeviceChoices {
  std::mutex mutex;
  std::string input = "composite";
  bool ntsc = true;
  bool standard_chosen = false;
  Bchs bchs;
  DeviceControls controls{};
};

class Session {
 public:
  // Opens the source and waits for its first frame. Pictures are first read for `settings`.
  // nullptr, with the reason, on failure.
  static std::unique_ptr<Session> Open(const SourceConfig& config, bool ntsc,
                                       const ConvertSettings& settings, Failure* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes the next frame into `bits`. False, with the reason, when none came in time or the
  // source has ended.
  bool Grab(const ConvertSettings& settings, std::uint8_t* bits, Failure* error);

  void SetStandard(bool ntsc);
  // False, with the reason, when the device has no input of that choice.
  bool SetInput(const std::string& choice, std::string* problem);
  // Where the device has its own brightness, contrast, hue or saturation, that one is set on
  // the device; the software balance does the others.
  void SetPictureControls(const Bchs& bchs);
  // `bchs` with the values the device holds in place of the stored ones.
  void ReadPictureControls(Bchs* bchs) const;
  // `bchs` with the values the device does itself made neutral.
  Bchs SoftwarePicture(const Bchs& bchs) const;
  // Ended, and (for a source whose every frame counts) its last frame taken.
  bool Ended() const { return lossless_ ? slot_.Drained() : slot_.Ended(); }
  Failure EndReason() const { return slot_.EndReason(); }
  // A live source that has delivered no frame for a second; `problem` says why when known.
  bool Stalled(std::string* problem) const;
  void SourceSize(int* width, int* height) const { slot_.LatestSize(width, height); }
  // The oldest warning not taken yet (a picture of which only a part decodes); any thread.
  bool TakeWarning(std::string* warning);

  // Sets the choices on the device before a pipeline opens it. False, with the reason, when the
  // device is away or offers no such input or standard.
  static bool ApplyDeviceChoices(const std::string& path, DeviceChoices* choices, Failure* error);

 private:
  explicit Session(const SourceConfig& config) : config_(config) {}
  bool Start(Failure* error);
  void StopStreaming();
  bool StartStreaming(Failure* error);
  bool IsDevice() const;
  bool StartPipelineSource(FramePacer::Mode* mode, FramePacer::Producer* producer, Failure* error);
  bool StartStill(FramePacer::Mode* mode, FramePacer::Producer* producer, Failure* error);
  bool StartSequence(FramePacer::Mode* mode, FramePacer::Producer* producer, Failure* error);
  bool WaitForFirstFrame(Failure* error);
  // The settings pictures are read for from now on.
  ConvertSettings PictureSettings();
  // Converts a sampled picture that lacks pixels these settings take: it is read again for them.
  bool ConvertAgain(const Frame& frame, const ConvertSettings& settings, std::uint8_t* bits,
                    Failure* error);
  void Warn(const std::string& warning);
  // Applies a device setting; one the device refuses while it streams is applied between a stop
  // and a restart.
  void ChangeDevice(const std::function<DeviceChange()>& change);
  std::chrono::nanoseconds Period() const;

  SourceConfig config_;
  bool ntsc_ = true;
  std::shared_ptr<DeviceChoices> device_ = std::make_shared<DeviceChoices>();
  // Declared first so that they outlive the pipeline and the thread that use them.
  FrameSlot slot_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<LiveSource> live_;  // instead of pipeline_ for devices and network streams
  bool lossless_ = false;
  std::unique_ptr<FramePacer> pacer_;
  FrameConverter converter_;
  // Pictures keep only the pixels the settings take: the producer reads them for these, and a
  // still's frame read again for new settings replaces the one it repeats.
  std::mutex pictures_mutex_;
  ConvertSettings picture_settings_;
  FramePtr still_;
  std::uint64_t seen_ = 0;
  bool grabbed_ = false;
  bool requested_ = false;  // unpaced: a frame was asked for and has not been taken yet
  std::mutex warnings_mutex_;
  std::deque<std::string> warnings_;
};

}  // namespace cardlib
