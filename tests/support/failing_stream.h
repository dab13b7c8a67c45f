#pragma once
// A memory stream whose allocations fail on request: the way to reach the out-of-memory paths of
// whatever owns a stream.
#include <cstddef>

#include "platform/memory_stream.h"

class FailingStream : public TMemoryStream {
 public:
  bool fail = false;

 protected:
  void* Allocate(std::size_t size) override {
    return fail ? nullptr : TMemoryStream::Allocate(size);
  }
};
