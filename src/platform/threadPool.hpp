#pragma once
// Objects that a thread lends to its requests and takes back for later loans, so that a warm
// thread serves without allocating.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

/// The objects of one kind kept by one thread: a loan takes the last one given back, or a new
/// one; what comes back beyond `limit` is freed. Used through a thread_local instance.
template <typename T>
struct threadPool {
  std::size_t limit;
  std::vector<std::unique_ptr<T>> kept;

  explicit threadPool(std::size_t most) : limit(most) {}

  /// One kept object, or what `make` gives when none is.
  template <typename Make>
  std::unique_ptr<T> borrow(Make make) {
    if (kept.empty()) return make();
    std::unique_ptr<T> p = std::move(kept.back());
    kept.pop_back();
    return p;
  }

  /// Keeps `p` for a later loan while fewer than `limit` are kept; frees it otherwise.
  void giveBack(std::unique_ptr<T> p) {
    if (p && kept.size() < limit) kept.push_back(std::move(p));
  }
};

}  // namespace platform
