/*
 * Keeps a malloc block with a write position: SetSize replaces the block and rewinds, while
 * WriteBuffer copies in at the position, growing to an exact fit.
 */
#include "platform/memory_stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/exception.h"

TMemoryStream::~TMemoryStream() {
  std::free(memory_);
}

// An override must return memory that std::free accepts, because the stream releases its blocks
// that way.
void* TMemoryStream::Allocate(std::size_t size) {
  return std::malloc(size);
}

void TMemoryStream::SetSize(std::size_t size) {
  std::free(memory_);
  memory_ = nullptr;
  size_ = 0;
  position_ = 0;
  if (size == 0) return;
  void* block = Allocate(size);
  if (!block) throw EOutOfMemory("Out of memory while expanding memory stream");
  memory_ = block;
  size_ = size;
}

void TMemoryStream::SetPosition(std::size_t position) {
  position_ = position;
}

void TMemoryStream::WriteBuffer(const void* data, std::size_t count) {
  if (count == 0) return;
  if (position_ + count > size_) {
    // Growing keeps what is there (unlike SetSize, which starts a fresh block).
    void* block = Allocate(position_ + count);
    // The old block is still in place here, so a failed growth leaves contents, size and position
    // unchanged.
    if (!block) throw EOutOfMemory("Out of memory while expanding memory stream");
    if (memory_) std::memcpy(block, memory_, size_);
    std::free(memory_);
    memory_ = block;
    size_ = position_ + count;
  }
  std::memcpy(static_cast<char*>(memory_) + position_, data, count);
  position_ += count;
}
