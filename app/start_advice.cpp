#include "app/start_advice.h"

#include "cardlib/kxconfig.h"

std::string StartFailureAdvice(int error_kind) {
  switch (error_kind) {
    case kxePermission:
      // Debian gives capture devices to the video group; joining it is the usual fix.
      return "to use a capture device, add yourself to the video group";
    default:
      return {};
  }
}
