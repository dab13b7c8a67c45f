#pragma once
// Failures of the capture component. Each carries only its message.
#include "platform/exception.h"

class EKavex : public Exception {
 public:
  using Exception::Exception;
};

class EInit : public EKavex {
 public:
  using EKavex::EKavex;
};

class EBitCount : public EKavex {
 public:
  using EKavex::EKavex;
};

class ECaptureSize : public EKavex {
 public:
  using EKavex::EKavex;
};
