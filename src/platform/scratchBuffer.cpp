#include "platform/scratchBuffer.hpp"

#include "platform/threadPool.hpp"

namespace platform {

namespace {

/// The buffers a thread keeps for later loans, small and large: more than these are freed
/// when they come back.
threadPool<char[]>& pool(bool large) {
  thread_local threadPool<char[]> small(8), big(2);
  return large ? big : small;
}

}  // namespace

scratchBuffer::scratchBuffer(bool isLarge) : large(isLarge) {
  bytes = pool(large).borrow([n = size()] { return std::unique_ptr<char[]>(new char[n]); });
}

scratchBuffer::~scratchBuffer() { pool(large).giveBack(std::move(bytes)); }

}  // namespace platform
