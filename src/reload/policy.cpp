#include "reload/policy.hpp"

#include <algorithm>

namespace reload {

std::optional<steadyClock::time_point> lookAgainAt(
    sighting found, steadyClock::time_point now, std::optional<steadyClock::time_point> lastChange,
    steadyClock::time_point bound) {
  if (!lastChange || now >= bound) return std::nullopt;
  const auto since = now - *lastChange;
  if (found == sighting::page && since < quietSpell)
    return std::min(*lastChange + quietSpell, bound);
  if ((found == sighting::missing || found == sighting::emptyPage) && since < missingWindow) {
    return std::min(now + quietSpell, bound);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> browserIdentity(std::string_view host, std::string_view userAgent,
                                             std::string_view secFetchDest) {
  if (secFetchDest.empty() && !userAgent.starts_with("Mozilla/")) return std::nullopt;
  // FNV-1a over both fields, a separator between them
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  };
  mix(host);
  mix("\n");
  mix(userAgent);
  return h;
}

bool loadsDocument(std::string_view method, std::string_view secFetchDest,
                   std::string_view secPurpose) {
  if (method != "GET" || !secPurpose.empty()) return false;
  return secFetchDest == "document" || secFetchDest == "iframe" || secFetchDest == "frame";
}

namespace {

/// The copies of `browser`'s pages, made on first use.
browserRecord& recordOf(copyLedger& ledger, std::uint64_t browser) {
  return ledger.browsers[browser];
}

bool loading(const browserRecord& b, steadyClock::time_point now) { return now < b.loadingUntil; }

std::size_t heldCount(const browserRecord& b) {
  return static_cast<std::size_t>(
      std::count_if(b.copies.begin(), b.copies.end(), [](const pageCopy& c) { return c.held; }));
}

/// The held copy loaded first, or null.
pageCopy* oldestHeld(browserRecord& b) {
  pageCopy* oldest = nullptr;
  for (pageCopy& c : b.copies) {
    if (c.held && (oldest == nullptr || c.loadedAt < oldest->loadedAt)) oldest = &c;
  }
  return oldest;
}

/// Lets go of held streams, oldest loads first, until at most `keep` are held; gives them.
std::vector<clientQueue*> releaseDownTo(browserRecord& b, std::size_t keep) {
  std::vector<clientQueue*> ended;
  for (std::size_t held = heldCount(b); held > keep; --held) {
    pageCopy* oldest = oldestHeld(b);
    oldest->held = false;  // its stream ends, and the copy is polled from then on
    ended.push_back(oldest->stream);
  }
  return ended;
}

void erase(copyLedger& ledger, browserRecord& b, std::size_t i) {
  b.copies.erase(b.copies.begin() + static_cast<std::ptrdiff_t>(i));
  --ledger.copies;
}

/// True when a stream coming at `now` may be the one of `c`: never before it is expected (a page
/// opens its stream once it has been served and run, and a browser waits its full delay before
/// it opens an ended stream again, counted from when the end reached it).
bool plausible(const pageCopy& c, steadyClock::time_point now) { return now >= c.expected; }

/// Makes up for a wrong guess about `stale`, a record of a copy that came before a change, as it
/// is taken or found orphaned: the copy may be another one of its page. Every fresh record of
/// the page that a stream took while `stale` waited, or that waits itself and is expected by
/// now, takes its change count: a held stream of one is added to `reload`, and the others reload
/// when their stream comes. What it hands on is handed on no further.
void makeUpFor(browserRecord& b, const pageCopy& stale, steadyClock::time_point now,
               std::vector<clientQueue*>& reload) {
  if (stale.inherited) return;
  for (pageCopy& c : b.copies) {
    if (&c == &stale || c.path != stale.path || c.seen <= stale.seen) continue;
    const bool takenMeanwhile =
        c.takenAt >= stale.expected && c.takenAt != steadyClock::time_point{};
    const bool waiting = c.stream == nullptr && plausible(c, now);
    if (!takenMeanwhile && !waiting) continue;
    c.seen = stale.seen;
    c.inherited = true;
    if (c.held) reload.push_back(c.stream);
  }
}

/// Stale copies that no stream took within orphanAfter of being expected: their page is gone,
/// or their stream took another record; the suspects reload, and the copy is kept for a stream
/// that may still come.
void resolveOrphans(browserRecord& b, std::uint64_t changes, steadyClock::time_point now,
                    std::vector<clientQueue*>& reload) {
  for (pageCopy& c : b.copies) {
    if (c.stream != nullptr || c.inherited || c.seen >= changes || now < c.expected + orphanAfter)
      continue;
    makeUpFor(b, c, now, reload);
    c.inherited = true;
  }
}

/// How well a stream coming at `now` fits `c`, a record without a stream: 0 when it is expected
/// by now, 1 when it has been expected for orphanAfter or longer (its copy has likely gone, or
/// its stream took another record: see resolveOrphans), 2 when it is not expected yet.
int fit(const pageCopy& c, steadyClock::time_point now) {
  if (!plausible(c, now)) return 2;
  return now >= c.expected + orphanAfter ? 1 : 0;
}

/// Takes a record of a copy of `path` for a new stream (see claimStream): its index.
std::size_t takeRecord(copyLedger& ledger, browserRecord& b, std::string_view path,
                       std::uint64_t changes, steadyClock::time_point now) {
  // the copies of the page without a stream, those that fit best; the one expected first
  const std::size_t none = b.copies.size();
  std::size_t first = none;
  int bestFit = 0;
  for (std::size_t i = 0; i < b.copies.size(); ++i) {
    const pageCopy& c = b.copies[i];
    if (c.path != path || c.stream != nullptr) continue;
    const int f = fit(c, now);
    if (first == none || f < bestFit || (f == bestFit && c.expected < b.copies[first].expected)) {
      first = i;
      bestFit = f;
    }
  }
  if (first != none) return first;
  // a copy the server never served (it started since): taken as up to date, never loaded here
  pageCopy& copy = b.copies.emplace_back();
  copy.path = path;
  copy.seen = changes;
  copy.expected = now;
  ++ledger.copies;
  return b.copies.size() - 1;
}

}  // namespace

void noteRead(copyLedger& ledger, std::uint64_t browser, std::string_view path, std::uint64_t seen,
              steadyClock::time_point now) {
  forgetOldCopies(ledger, now);
  browserRecord& b = recordOf(ledger, browser);
  pageCopy& copy = b.copies.emplace_back();
  copy.path = path;
  copy.seen = seen;
  copy.loadedAt = now;
  copy.expected = now;
  ++ledger.copies;
}

requestVerdict noteRequest(copyLedger& ledger, std::uint64_t browser, std::uint64_t changes,
                           steadyClock::time_point now) {
  browserRecord& b = recordOf(ledger, browser);
  requestVerdict verdict;
  resolveOrphans(b, changes, now, verdict.suspects);
  if (now - b.windowStart >= bulkWindow) {
    b.windowStart = now;
    b.windowRequests = 0;
  }
  if (++b.windowRequests < bulkRequests) return verdict;
  b.loadingUntil = now + bulkHold;
  verdict.ends = releaseDownTo(b, streamsWhileLoading);
  return verdict;
}

streamVerdict claimStream(copyLedger& ledger, std::uint64_t browser, std::string_view path,
                          clientQueue* stream, std::uint64_t changes, steadyClock::time_point now) {
  forgetOldCopies(ledger, now);
  browserRecord& b = recordOf(ledger, browser);
  streamVerdict verdict;
  resolveOrphans(b, changes, now, verdict.suspects);
  pageCopy& copy = b.copies[takeRecord(ledger, b, path, changes, now)];
  copy.stream = stream;
  copy.takenAt = now;
  if (copy.seen < changes) {
    verdict.reload = true;
    makeUpFor(b, copy, now, verdict.suspects);
    return verdict;
  }

  // held while the browser has room, or in place of an older load; polled otherwise
  const std::size_t share = loading(b, now) ? streamsWhileLoading : streamsPerBrowser;
  if (heldCount(b) < share) {
    verdict.hold = true;
  } else if (pageCopy* oldest = oldestHeld(b);
             oldest != nullptr && oldest->loadedAt < copy.loadedAt) {
    oldest->held = false;
    verdict.ends = oldest->stream;
    verdict.hold = true;
  }
  copy.held = verdict.hold;
  return verdict;
}

void streamEnded(copyLedger& ledger, std::uint64_t browser, clientQueue* stream, streamEnd how,
                 steadyClock::time_point now) {
  auto found = ledger.browsers.find(browser);
  if (found == ledger.browsers.end()) return;
  browserRecord& b = found->second;
  for (std::size_t i = 0; i < b.copies.size(); ++i) {
    pageCopy& c = b.copies[i];
    if (c.stream != stream) continue;
    if (how != streamEnd::quiet) {
      erase(ledger, b, i);
    } else {
      c.stream = nullptr;
      c.held = false;
      c.expected = now + reconnectDelay;
    }
    break;
  }
}

void forgetOldCopies(copyLedger& ledger, steadyClock::time_point now) {
  for (auto it = ledger.browsers.begin(); it != ledger.browsers.end();) {
    auto& copies = it->second.copies;
    const auto before = copies.size();
    std::erase_if(copies, [&](const pageCopy& c) {
      return c.stream == nullptr && now - c.expected > copyLifetime;
    });
    ledger.copies -= before - copies.size();
    const bool idle =
        copies.empty() && !loading(it->second, now) && now - it->second.windowStart >= bulkWindow;
    it = idle ? ledger.browsers.erase(it) : std::next(it);
  }
  // beyond the limit, the copies due first go, whoever holds them
  while (ledger.copies > copyLimit) {
    browserRecord* owner = nullptr;
    std::size_t at = 0;
    for (auto& [id, b] : ledger.browsers) {
      for (std::size_t i = 0; i < b.copies.size(); ++i) {
        if (b.copies[i].stream != nullptr) continue;
        if (owner == nullptr || b.copies[i].expected < owner->copies[at].expected)
          owner = &b, at = i;
      }
    }
    if (owner == nullptr) break;  // every copy has a stream running
    erase(ledger, *owner, at);
  }
}

}  // namespace reload
