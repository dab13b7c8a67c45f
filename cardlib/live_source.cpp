/*
 * Feeds a frame pacer from a pipeline that may fail, end or fall silent, and rebuilds it between
 * calls. Open builds a pipeline with its own fault slot, and Next polls that slot, pulls frames
 * and hands each failure to Lose. Whether a frame was ever delivered decides what a loss means:
 * before the first it ends the outer slot for good, afterwards it only schedules another Open from
 * within Next.
 */
#include "cardlib/live_source.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "cardlib/waits.h"

namespace cardlib {
namespace {

// Quiet for this long, a source's next frames may have waited in buffers.
constexpr std::chrono::seconds kQuiet{1};

}  // namespace

LiveSource::LiveSource(Factory factory, FrameSlot* slot, bool reopen_when_quiet)
    : factory_(std::move(factory)), slot_(slot), reopen_when_quiet_(reopen_when_quiet) {}

LiveSource::~LiveSource() {
  Close();
}

bool LiveSource::Open(Failure* error) {
  Close();
  // Kept local until the start succeeds, so a failed attempt leaves both members null and Next
  // still finds no pipeline.
  auto faults = std::make_unique<FrameSlot>();
  std::unique_ptr<Pipeline> pipeline = factory_(faults.get(), error);
  if (pipeline && !pipeline->Start(error)) pipeline.reset();
  if (!pipeline) {
    // What the pipeline reported while starting replaces the error from the factory or Start.
    if (!faults->EndReason().empty()) *error = faults->EndReason();
    return false;
  }
  faults_ = std::move(faults);
  pipeline_ = std::move(pipeline);
  opened_ = Clock::now();
  return true;
}

void LiveSource::Close() {
  pipeline_.reset();
  faults_.reset();
}

std::string LiveSource::Problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

void LiveSource::SetProblem(const std::string& text) {
  std::lock_guard lock(problem_mutex_);
  problem_ = text;
}

std::chrono::nanoseconds LiveSource::Period() const {
  return std::chrono::nanoseconds(period_ns_.load(std::memory_order_relaxed));
}

void LiveSource::NoteGap(Clock::duration gap) {
  // Only filled entries count, or the zeros of unused ones would win. Gaps of 40, 40, 3000 and 40
  // ms give a period of 40 ms.
  gaps_[gaps_noted_++ % gaps_.size()] = gap;
  const std::size_t known = std::min(gaps_noted_, gaps_.size());
  const Clock::duration shortest = *std::min_element(gaps_.begin(), gaps_.begin() + known);
  period_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(shortest).count(),
                   std::memory_order_relaxed);
}

void LiveSource::Lose(const Failure& why) {
  Close();
  if (!delivered_) {
    slot_->End(why.reason, why.kind == kxeNone ? kxeOther : why.kind);
    return;
  }
  SetProblem(why.reason);
  next_attempt_ = Clock::now() + waits::Of(waits::Wait::kReopen);
}

FramePacer::Produced LiveSource::Next(FramePtr* frame) {
  if (!pipeline_) {
    if (!delivered_) return FramePacer::Produced::kEnded;  // the first attempt failed
    const Clock::time_point now = Clock::now();
    if (now < next_attempt_) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(next_attempt_ - now, Pipeline::kPullSlice));
      return FramePacer::Produced::kNone;
    }
    Failure error;
    if (!Open(&error)) {
      SetProblem(error.reason);
      // Counted from before Open, so the time a slow failure took is part of the wait.
      next_attempt_ = now + waits::Of(waits::Wait::kReopen);
    }
    return FramePacer::Produced::kNone;
  }
  // Checked before the end of stream, so a reported error's reason wins over the general one.
  if (faults_->Ended()) {
    Lose(faults_->EndReason());
    return delivered_ ? FramePacer::Produced::kNone : FramePacer::Produced::kEnded;
  }
  if (pipeline_->AtEnd()) {
    Failure ended;
    ended.Set("the stream ended", kxeOther);
    Lose(ended);
    return delivered_ ? FramePacer::Produced::kNone : FramePacer::Produced::kEnded;
  }
  FramePtr pulled = pipeline_->Pull(Pipeline::kPullSlice);
  if (!pulled) {
    // At one frame a minute the limit is at least 300 s; with no period known yet, kStall alone
    // applies.
    const Clock::duration limit =
        std::max<Clock::duration>(waits::Of(waits::Wait::kStall), kStallPeriods * Period());
    // After a reopen last_frame_ is still old; without opened_ the first empty pull would close
    // the new pipeline.
    if (reopen_when_quiet_ && delivered_ &&
        Clock::now() - std::max(last_frame_, opened_) >= limit) {
      Failure quiet;
      quiet.Set("no frame for " +
                    waits::Said(std::chrono::duration_cast<std::chrono::milliseconds>(limit)),
                kxeOther);
      Lose(quiet);
    }
    return FramePacer::Produced::kNone;
  }
  // After a quiet spell the first frames may be old ones that waited in queues and sockets;
  // they come back to back. Only the newest of such a run is live.
  if (delivered_ && Clock::now() - last_frame_ >= kQuiet) {
    // The deadline ends the loop for a source whose live frames come closer together than
    // kBacklogGap.
    const Clock::time_point give_up = Clock::now() + kQuiet;
    while (Clock::now() < give_up) {
      FramePtr newer = pipeline_->Pull(kBacklogGap);
      if (!newer) break;
      pulled = std::move(newer);
    }
  }
  const Clock::time_point now = Clock::now();
  // Must run before last_frame_ moves on; the first frame has no gap to measure.
  if (delivered_) NoteGap(now - last_frame_);
  delivered_ = true;
  last_frame_ = now;
  SetProblem({});
  *frame = std::move(pulled);
  return FramePacer::Produced::kFrame;
}

}  // namespace cardlib
