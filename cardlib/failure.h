#pragma once
// Why something in the card library failed: the text for people and the kind for the program,
// which chooses its advice by kind. The kind is decided where the failure happens, from errno or
// the GStreamer error code, never from the text.
#include <cerrno>
#include <string>
#include <utility>

#include "cardlib/kxconfig.h"

namespace cardlib {

struct Failure {
  std::string reason;
  KxErrorKind kind = kxeNone;

  void Set(std::string text, KxErrorKind what) {
    reason = std::move(text);
    kind = what;
  }
  bool empty() const { return reason.empty(); }
  void clear() { Set({}, kxeNone); }
};

// The kind of a failed system call's errno.
inline KxErrorKind KindOfErrno(int error) {
  switch (error) {
    case 0:
      return kxeNone;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kxeNotFound;
    case EACCES:
    case EPERM:
      return kxePermission;
    case EBUSY:
      return kxeBusy;
    case EISDIR:
    case EIO:
      return kxeUnreadable;
    default:
      return kxeOther;
  }
}

}  // namespace cardlib
