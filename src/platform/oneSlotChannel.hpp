#pragma once
// A channel between threads with room for one value, kept inline.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/net.hpp"

namespace platform {

/// The store of a channel that never holds more than one value: kept inline, where the library's
/// default container would allocate a block of its own for every open stream.
template <typename T>
struct oneSlot {
  std::optional<T> item;

  std::size_t size() const { return item ? 1 : 0; }
  void push_back(T value) { item.emplace(std::move(value)); }
  T& front() { return *item; }
  void pop_front() { item.reset(); }
  void clear() { item.reset(); }
};

/// Channel traits that keep the channel's buffer in a oneSlot.
template <typename... Signatures>
struct oneSlotTraits : net::experimental::channel_traits<Signatures...> {
  template <typename... Others>
  struct rebind {
    using other = oneSlotTraits<Others...>;
  };
  template <typename Element>
  struct container {
    using type = oneSlot<Element>;
  };
};

/// A concurrent channel whose buffer is a oneSlot: made with a capacity of 1, it costs no
/// allocation of its own.
template <typename Signature>
using oneSlotChannel =
    net::experimental::basic_concurrent_channel<net::any_io_executor, oneSlotTraits<>, Signature>;

}  // namespace platform
