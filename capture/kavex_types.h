#pragma once
// Settings and records the capture component exchanges with the card library. Each enumeration is
// stored in one signed byte; its numbers are what the library is given and returns.
#include <cstdint>

enum TKavexVideoStandard : std::int8_t { kvsPAL = 0, kvsNTSC = 1 };
enum TKavexVideoSource : std::int8_t { kvsComposite = 0, kvsSVideo = 1 };
enum TKavexHorizontalFilter : std::int8_t {
  khfBest = -1,
  khfL0C3 = 0,
  khfL3C3 = 1,
  khfL4C4a = 2,
  khfL5C4 = 3,
  khfL4C4b = 4
};
enum TKavexField : std::int8_t { kfEven = 0, kfOdd = 1 };
enum TKavexCaptureMode : std::int8_t { kcmField = 0, kcmFrame = 1, kcmAuto = 2 };
enum TKavexAcqInterlace : std::int8_t { kaiNormal = 0, kaiReverse = 1 };

struct TCaptureSize {
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
};

// Four integers, in the order in which the library hands them over and takes them back.
struct TVideoRect {
  std::int32_t Values[4] = {0, 0, 0, 0};
};
