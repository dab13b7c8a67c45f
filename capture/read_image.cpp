// TKavex::ReadImage: the grab step that the pump thread hands to the main thread on every turn.
#include "capture/TKavex.h"
#include "cardlib/kxlib.h"

#include <cstring>

void TKavex::ReadImage(TObject*) {
  if (!FPreview) return;
  if (!FImageBits) return;  // no frame buffer after a failed rebuild: nothing to grab into
  if (kxGrabImage(FImageBits) != 0) return;
  if (OnReceiveImage) {
    // The handler may destroy this component (closing the form): it runs from a copy, and
    // nothing of the component is touched afterwards.
    const std::shared_ptr<bool> alive = alive_;
    const TNotifyEvent handler = OnReceiveImage;
    handler(this);
    if (!*alive) return;
  }
  IncludeControlStyle(csOpaque);
  const auto size = static_cast<std::size_t>(GetImageSize());
  if (FShownBits.size() == size && std::memcmp(FShownBits.data(), FImageBits, size) == 0) return;
  FShownBits.assign(FImageBits, FImageBits + size);
  Invalidate();
}
