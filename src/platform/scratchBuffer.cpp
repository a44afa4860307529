#include "platform/scratchBuffer.hpp"

#include <vector>

namespace platform {

namespace {

/// Buffers kept by a thread for later loans; more than this are freed when they come back.
constexpr std::size_t poolLimit = 8;

std::vector<std::unique_ptr<char[]>>& pool() {
  thread_local std::vector<std::unique_ptr<char[]>> buffers;
  return buffers;
}

}  // namespace

scratchBuffer::scratchBuffer() {
  auto& buffers = pool();
  if (buffers.empty()) {
    bytes.reset(new char[capacity]);
  } else {
    bytes = std::move(buffers.back());
    buffers.pop_back();
  }
}

scratchBuffer::~scratchBuffer() {
  auto& buffers = pool();
  if (bytes && buffers.size() < poolLimit) buffers.push_back(std::move(bytes));
}

}  // namespace platform
