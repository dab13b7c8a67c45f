/*
 * Wraps a QTimer; both setters store their value, then Apply stops it and, if allowed, starts a
 * full new interval.
 */
#include "platform/timer.h"

#include <QTimer>

#include "platform/application.h"

struct TTimer::Impl {
  QTimer timer;
};

TTimer::TTimer(TComponent* owner) : TComponent(owner), impl_(std::make_unique<Impl>()) {
  QObject::connect(&impl_->timer, &QTimer::timeout, [this] {
    if (OnTimer) GuardedCall(this, [this] { OnTimer(this); });
  });
  // The member defaults, enabled at 1000 ms, start it during construction.
  Apply();
}

TTimer::~TTimer() = default;

void TTimer::SetInterval(int milliseconds) {
  interval_ = milliseconds;
  Apply();
}

void TTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Apply();
}

void TTimer::Apply() {
  impl_->timer.stop();
  // QTimer would fire a 0 ms interval on every event-loop pass; here it means stopped.
  if (enabled_ && interval_ > 0) impl_->timer.start(interval_);
}
