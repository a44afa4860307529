#include "platform/scratchBuffer.hpp"

#include <vector>

namespace platform {

namespace {

/// Buffers kept by a thread for later loans; more than this are freed when they come back.
constexpr std::size_t poolLimit = 8;
constexpr std::size_t largePoolLimit = 2;

std::vector<std::unique_ptr<char[]>>& pool(bool large) {
  thread_local std::vector<std::unique_ptr<char[]>> small, big;
  return large ? big : small;
}

}  // namespace

scratchBuffer::scratchBuffer(bool isLarge) : large(isLarge) {
  auto& buffers = pool(large);
  if (buffers.empty()) {
    bytes.reset(new char[size()]);
  } else {
    bytes = std::move(buffers.back());
    buffers.pop_back();
  }
}

scratchBuffer::~scratchBuffer() {
  auto& buffers = pool(large);
  if (bytes && buffers.size() < (large ? largePoolLimit : poolLimit)) buffers.push_back(std::move(bytes));
}

}  // namespace platform
