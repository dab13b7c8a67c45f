#pragma once
// A block of memory used as a stream.
#include <cstddef>

#include "platform/component.h"

class TMemoryStream : public TObject {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  // Gives up the old block and takes a new one of this size (contents not kept, not cleared).
  // When no memory can be had it throws EOutOfMemory and the stream is left empty: no pointer
  // into the old block stays valid, so nobody can use it by mistake.
  void SetSize(std::size_t size);
  std::size_t Size() const { return size_; }
  std::size_t Position() const { return position_; }
  void SetPosition(std::size_t position);
  // Writes count bytes at the position, growing the stream when needed, and moves past them.
  void WriteBuffer(const void* data, std::size_t count);
  void* Memory() const { return memory_; }
  void Clear() { SetSize(0); }

 protected:
  // Returns a block of the given size, or null when there is none; tests override it to fail.
  virtual void* Allocate(std::size_t size);

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};
