#pragma once
// The lens controller's commands: exactly these bytes each, nothing before or after. The
// controller acts on a whole command only; tele and wide keep the zoom moving until stop.
#include <cstddef>
#include <string_view>

namespace lens {

constexpr std::size_t kCommandSize = 8;

constexpr std::string_view kZoomTele = ":WFCBB99";
constexpr std::string_view kZoomWide = ":WFCBB9B";
constexpr std::string_view kZoomStop = ":WFCBBFE";

static_assert(kZoomTele.size() == kCommandSize && kZoomWide.size() == kCommandSize &&
              kZoomStop.size() == kCommandSize);

}  // namespace lens
