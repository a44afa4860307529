#include "platform/servingThread.hpp"

#include <optional>
#include <utility>

#include "platform/connWatch.hpp"
#include "platform/fileCache.hpp"
#include "platform/fs.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

/// The first thread, once a load period has passed (a trial's time while one runs): weighs what
/// all the threads served and took, and decides how many take requests (see threadLoad.hpp).
/// When more do, each thread in use splits its connections with its partner among the new ones.
/// A first thread that rested meanwhile measures a long, quiet period.
void decideSpread(threadState& first, steadyClock::time_point now) {
  const auto since = now.time_since_epoch() - std::chrono::nanoseconds(first.lastSample.wallNs);
  if (since < (first.spread.trialFrom != 0 ? std::chrono::nanoseconds(trialNs) : loadPeriod))
    return;
  std::uint64_t requests = 0;
  for (const threadState* t : first.peers) requests += t->served.load(std::memory_order_relaxed);
  const loadSample sample = sampleLoad(requests);
  const std::optional<serverLoad> load = loadFrom(first.lastSample, sample);
  first.lastSample = sample;
  if (!load) return;  // an unknown load decides nothing
  const unsigned before = first.spread.threads;
  first.spread =
      nextSpread(first.spread, *load, static_cast<unsigned>(first.peers.size()), sample.wallNs);
  const unsigned after = first.spread.threads;
  if (after == before) return;
  first.inUse.store(after, std::memory_order_relaxed);
  for (unsigned i = 0; i < before && i + before < after; ++i) {
    threadState* from = first.peers[i];
    threadState* to = first.peers[i + before];
    net::post(from->sweep.get_executor(), [from, to] {
      from->splitTo = to;
      ++from->split;
      from->splitTakes = false;
      from->splitUntil = steadyClock::now() + loadPeriod;
    });
  }
}

/// Ends the thread's split once its time is over; on the first thread, decides the spread.
void weighLoad(threadState& thread, steadyClock::time_point now) {
  if (thread.peers.empty()) return;
  if (thread.splitTo != nullptr && now >= thread.splitUntil) thread.splitTo = nullptr;
  if (thread.index == 0) decideSpread(thread, now);
}

/// The sweep of `thread` (see threadState), for ever.
net::awaitable<void> sweepLoop(threadState& thread) {
  net::steady_timer& timer = thread.sweep;
  for (;;) {
    // with nothing to watch for a whole period, rest until a handler starts or a kept file is
    // due to be closed
    thread.sweepResting = thread.running.empty() && !thread.handlerStarted;
    if (thread.sweepResting) {
      timer.expires_at(nextIdleFileClose());
    } else {
      timer.expires_after(sweepPeriod);
    }
    thread.handlerStarted = false;
    auto [ec] = co_await timer.async_wait(useTuple);
    thread.sweepResting = false;
    if (ec && ec != net::error::operation_aborted) co_return;
    const auto now = steadyClock::now();
    closeIdleFiles(now);
    weighLoad(thread, now);
    watchLongHandlers(thread, now);
  }
}

}  // namespace

threadState::threadState(const net::any_io_executor& executor, lineLog& d)
    : diag(d), sweep(executor) {}

servingThread::servingThread(lineLog& diag) : state(context.get_executor(), diag) {
  net::co_spawn(context, sweepLoop(state), net::detached);
}

void linkServingThreads(std::deque<servingThread>& threads) {
  if (threads.size() < 2) return;
  std::vector<threadState*> peers;
  for (auto& t : threads) peers.push_back(&t.state);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].state.peers = peers;
    threads[i].state.index = static_cast<unsigned>(i);
  }
}

void noteHandlerStarted(threadState& thread) {
  thread.handlerStarted = true;
  if (thread.sweepResting) {
    thread.sweepResting = false;
    thread.sweep.cancel();
  }
}

void countServed(threadState& thread) {
  thread.served.store(thread.served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

threadState* handOffTarget(connection& c, bool longHandler) {
  threadState& thread = c.thread;
  if (thread.peers.empty() || c.buffer.size() > 0 || longHandler) return nullptr;
  const unsigned inUse = thread.peers.front()->inUse.load(std::memory_order_relaxed);
  if (thread.index >= inUse) return thread.peers[thread.index % inUse];
  if (thread.splitTo == nullptr || c.lastSplit == thread.split) return nullptr;
  c.lastSplit = thread.split;
  thread.splitTakes = !thread.splitTakes;
  if (!thread.splitTakes || thread.splitTo->index >= inUse) return nullptr;
  return thread.splitTo;
}

void handOff(connection& c, threadState& to) {
  errorCode ec;
  const auto protocol = c.socket.local_endpoint(ec).protocol();
  if (ec) {
    c.socket.close(ec);
    return;
  }
  // on its way to the other thread: closed should it never get there (that loop stopped first)
  ownedFd fd(c.socket.release(ec));
  if (ec) {
    c.socket.close(ec);
    return;
  }
  const serverConfig& config = c.config;
  net::post(to.sweep.get_executor(),
            [&to, &config, protocol, remote = c.remote, fd = std::move(fd)]() mutable {
              tcp::socket socket(to.sweep.get_executor());
              errorCode assignError;
              socket.assign(protocol, fd.fd, assignError);
              if (assignError) return;
              fd.fd = -1;  // the socket's now
              serveConnection(std::move(socket), remote, config, to, true);
            });
}

}  // namespace platform
