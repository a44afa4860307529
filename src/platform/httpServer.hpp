#pragma once
// The HTTP/1.1 server: its settings, and the listener that accepts and serves connections.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/request.hpp"
#include "platform/responseWriter.hpp"

namespace platform {

/// The settings of the server.
struct serverConfig {
  std::string address;  ///< host:port; empty host: all addresses; empty text: port 80
  Handler handler;
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  std::chrono::seconds keepAlivePeriod{15};
  std::size_t headLimit = (1u << 20) + 4096;
  unsigned threads = 0;  ///< 0: one per CPU the process may run on
};

/// Listens on config.address and serves until the listener fails. Returns the failure's
/// text, e.g. "listen tcp 0.0.0.0:8090: bind: address already in use".
std::string listenAndServe(const serverConfig& config);

/// The number of CPUs the process may run on (its affinity mask); at least 1.
unsigned usableCPUs();

}  // namespace platform
