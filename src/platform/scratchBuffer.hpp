#pragma once
// Scratch buffers for the bytes of one request, lent from a small pool of each thread.

#include <cstddef>
#include <memory>

namespace platform {

/// A buffer of scratchBuffer::capacity bytes (or largeCapacity, when asked for), borrowed from
/// the calling thread's pool and given back when it goes. A request keeps its own buffer across
/// every wait, so two requests on one thread never share one; a warm thread lends without
/// allocating. Move-only.
struct scratchBuffer {
  static constexpr std::size_t capacity = 64 * 1024;
  /// The size of a large buffer: room for a whole page of some size.
  static constexpr std::size_t largeCapacity = 256 * 1024;

  std::unique_ptr<char[]> bytes;
  bool large = false;

  explicit scratchBuffer(bool large = false);
  scratchBuffer(scratchBuffer&&) = default;
  scratchBuffer& operator=(scratchBuffer&&) = default;
  ~scratchBuffer();

  char* data() { return bytes.get(); }
  std::size_t size() const { return large ? largeCapacity : capacity; }
};

}  // namespace platform
