#include "platform/httpServer.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/connection.hpp"
#include "platform/servingThread.hpp"
#include "platform/fs.hpp"
#include "platform/lineLog.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

bool isTemporaryAcceptError(const errorCode& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

/// Accepts connections for ever, handing them to the serving threads in turn (which later hand
/// them to each other as their load asks: see threadState::next). Temporary failures
/// are logged and retried after a pause; any other failure ends the loop with its text.
net::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, std::deque<servingThread>& threads,
                                       const serverConfig& config, lineLog& diag,
                                       const std::string& addressText) {
  std::size_t next = 0;
  auto pause = std::chrono::milliseconds(0);
  net::steady_timer backOff(co_await net::this_coro::executor);
  for (;;) {
    servingThread& target = threads[next];
    tcp::endpoint remote;  // from the accept itself: a client that resets at once has no peer later
    auto [ec, socket] = co_await acceptor.async_accept(target.context, remote, useTuple);
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again) {
        continue;
      }
      if (isTemporaryAcceptError(ec)) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        logLine(diag, "http: Accept error: accept tcp " + addressText + ": accept4: " + errnoText(ec.value()) +
                          "; retrying in " + formatDuration(pause));
        backOff.expires_after(pause);
        (void)co_await backOff.async_wait(useTuple);
        continue;
      }
      co_return "accept tcp " + addressText + ": accept4: " + errnoText(ec.value());
    }
    pause = std::chrono::milliseconds(0);
    next = (next + 1) % threads.size();
    serveConnection(std::move(socket), remote, config, target.state);
  }
}

/// Splits "host:port"; "[v6]:port" takes the brackets off. Gives nothing when there is no colon.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return std::make_pair(host, port);
}

/// True when `port` is a number (not a service name) that no port has: looked up, it would
/// wrap around past 65535 to another port.
bool numberPastLastPort(std::string_view port) {
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec != std::errc{} || value > 65535;
}

/// Opens, binds and listens on `address` ("host:port"). Gives the failure's text, or nothing.
std::optional<std::string> listenOn(tcp::acceptor& acceptor, const std::string& addressText) {
  auto hostPort = splitHostPort(addressText);
  if (!hostPort) return "listen tcp: address " + addressText + ": missing port in address";
  auto [host, port] = *hostPort;
  if (port.empty()) port = "80";
  if (numberPastLastPort(port)) return "listen tcp: address " + port + ": invalid port";

  // the address: a literal, a name looked up once, or every address when the host is empty
  tcp::endpoint endpoint;
  errorCode ec;
  {
    tcp::resolver resolver(acceptor.get_executor());
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
    auto results = resolver.resolve(host.empty() ? "::" : host, port, flags, ec);
    if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, flags, ec);
    if (ec) return "listen tcp " + addressText + ": lookup " + host + ": " + ec.message();
    endpoint = results.begin()->endpoint();
    for (auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
    if (host.empty()) endpoint = tcp::endpoint(net::ip::address_v6::any(), endpoint.port());
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return "listen tcp " + addressText + ": socket: " + errnoText(ec.value());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + addressText + ": bind: " + errnoText(ec.value());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + addressText + ": listen: " + errnoText(ec.value());
  return std::nullopt;
}

/// Runs `ctx` until it is stopped. An exception that escapes a completion handler is a fault
/// of one connection, not of the server: it is logged and the loop goes on.
void runContext(net::io_context& ctx, lineLog& diag) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logLine(diag, std::string("http: unexpected error: ") + e.what());
    }
  }
}

}  // namespace

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string listenAndServe(const serverConfig& config) {
  // a client that goes away must never end the process (sendfile has no MSG_NOSIGNAL)
  ::signal(SIGPIPE, SIG_IGN);
  static lineLog diag{2, {}};

  const std::string addressText = config.address.empty() ? ":80" : config.address;
  const unsigned count = config.threads ? config.threads : usableCPUs();
  std::deque<servingThread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(diag);
  linkServingThreads(threads);

  tcp::acceptor acceptor(threads[0].context);
  if (auto failure = listenOn(acceptor, addressText)) return *failure;

  std::string failure;
  net::co_spawn(threads[0].context, acceptLoop(acceptor, threads, config, diag, addressText),
                [&](std::exception_ptr e, std::string text) {
                  failure = e ? "accept failed" : text;
                  for (auto& t : threads) t.context.stop();
                });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < count; ++i) {
    workers.emplace_back([&t = threads[i]] { runContext(t.context, diag); });
  }
  runContext(threads[0].context, diag);
  for (auto& t : threads) t.context.stop();
  for (auto& w : workers) w.join();
  return failure;
}

}  // namespace platform
