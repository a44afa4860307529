/*
 * Holds the rules for when to look at a page again and for what a browser's stream should do,
 * working on values and on a ledger passed in. It takes no locks, so calls on one ledger must be
 * serialised by the caller. A page load is stored as a read with a rising copy number; the page's
 * first stream takes that read, and later ones bring the name back as their id. The change count a
 * copy has seen then decides between reloading and staying, and the browser's share decides
 * between holding and polling. The ledger's total of reads must be adjusted wherever a read is
 * added or removed.
 */
#include "reload/policy.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace reload {

std::optional<steadyClock::time_point> lookAgainAt(sighting found, steadyClock::time_point now,
                                                   const treeSeen& seen,
                                                   steadyClock::time_point bound) {
  // Each time returned below is capped by `bound`, so repeated looks come to an end there.
  if (!seen.lastChange || now >= bound) return std::nullopt;
  const auto since = now - *seen.lastChange;
  if (found == sighting::missing || found == sighting::emptyPage) {
    if (since < missingWindow) return std::min(now + lookStep, bound);
    return std::nullopt;
  }
  if (found != sighting::page) return std::nullopt;
  // Tested before the quiet spell: while reports are outstanding, the last known change may not be
  // the latest, and the time since it proves nothing. The end of this state cannot be foreseen, so
  // it is polled in steps.
  if (seen.watcherBehind) return std::min(now + lookStep, bound);
  if (seen.lastOpenWrite && now - *seen.lastOpenWrite < writerPause) return std::min(now + lookStep, bound);
  // Changes spread over more than saveSpan are treated as a burst rather than one save, which
  // selects the other quiet time.
  const auto quiet = *seen.lastChange - seen.burstStart > saveSpan ? burstQuiet : quietSpell;
  // Counted from the last change and not from now, so the exact time to look is known and a
  // further change moves it on.
  if (since < quiet) return std::min(*seen.lastChange + quiet, bound);
  return std::nullopt;
}

steadyClock::time_point burstStartAt(steadyClock::time_point start, steadyClock::time_point last,
                                     steadyClock::time_point now) {
  // `last` is the change before this one. A gap of exactly burstQuiet already begins a new burst.
  return now - last >= burstQuiet ? now : start;
}

std::uint64_t runToken() {
  // Computed on the first call and kept, so every caller in the process gets the same number.
  static const std::uint64_t token = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  }();
  return token;
}

std::string formatCopyName(const copyName& name) {
  // A 64-bit number takes at most 16 hexadecimal digits, so three numbers and two dashes need 50
  // characters and to_chars cannot run out of room.
  char text[3 * 17];
  char* p = text;
  for (std::uint64_t n : {name.run, name.copy, name.seen}) {
    // Run 26, copy 5 and seen 12 become "1a-5-c".
    if (p != text) *p++ = '-';
    p = std::to_chars(p, text + sizeof text, n, 16).ptr;
  }
  return std::string(text, static_cast<std::size_t>(p - text));
}

std::optional<copyName> parseCopyName(std::string_view id) {
  std::uint64_t numbers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // The last field takes all that is left, so a fourth part, as in "1a-5-c-1", fails the digit
    // test, while "1a-5" fails for want of a second dash.
    const std::size_t end = i < 2 ? id.find('-') : id.size();
    if (end == std::string_view::npos || end == 0 || end > 16) return std::nullopt;
    const std::string_view digits = id.substr(0, end);
    // lower-case hexadecimal digits alone: from_chars would take a sign or capitals too
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    // The result needs no check: one to 16 valid digits always fit in 64 bits.
    std::from_chars(digits.data(), digits.data() + digits.size(), numbers[i], 16);
    id.remove_prefix(i < 2 ? end + 1 : end);
  }
  return copyName{numbers[0], numbers[1], numbers[2]};
}

std::optional<std::uint64_t> browserIdentity(std::string_view host, std::string_view userAgent,
                                             std::string_view secFetchDest) {
  // Either sign is enough: a fetch header, or the usual browser prefix for those that send none. A
  // command-line client with neither gets no identity.
  if (secFetchDest.empty() && !userAgent.starts_with("Mozilla/")) return std::nullopt;
  // FNV-1a over both fields, a separator between them
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view text) {
    // Unsigned characters keep bytes above 127 from being sign-extended before the exclusive or.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  };
  mix(host);
  // Without it, "ab" with "c" and "a" with "bc" would hash alike.
  mix("\n");
  mix(userAgent);
  return h;
}

bool loadsDocument(std::string_view method, std::string_view secFetchDest,
                   std::string_view secPurpose) {
  // A load made ahead of time carries a purpose and may never be shown, so it must not wait in the
  // ledger for a stream.
  if (method != "GET" || !secPurpose.empty()) return false;
  return secFetchDest == "document" || secFetchDest == "iframe" || secFetchDest == "frame";
}

namespace {

bool loading(const browserRecord& b, steadyClock::time_point now) { return now < b.loadingUntil; }

/// Forgets the reads of `b` that no stream to come can be the first of.
void forgetOldReads(streamLedger& ledger, browserRecord& b, steadyClock::time_point now) {
  ledger.reads -= std::erase_if(b.reads, [&](const pageRead& r) { return now - r.at > firstStreamBound; });
}

/// The record of `browser`, made on first use while browserLimit leaves room; or null.
browserRecord* recordOf(streamLedger& ledger, std::uint64_t browser, steadyClock::time_point now) {
  if (ledger.browsers.size() >= browserLimit && !ledger.browsers.contains(browser)) {
    // The sweep may erase records, so it comes before a reference to one is taken.
    forgetOld(ledger, now);
    if (ledger.browsers.size() >= browserLimit) return nullptr;
  }
  browserRecord& b = ledger.browsers[browser];
  forgetOldReads(ledger, b, now);
  return &b;
}

/// The held stream of the copy loaded first; or none.
std::vector<heldStream>::iterator oldestHeld(browserRecord& b) {
  // Copy numbers rise with each load, so the smallest is the oldest. Gives the end iterator when
  // nothing is held.
  return std::min_element(b.held.begin(), b.held.end(),
                          [](const heldStream& x, const heldStream& y) { return x.copy < y.copy; });
}

}  // namespace

std::optional<pageRead> matchLoad(std::vector<pageRead>& reads, std::string_view path,
                                  steadyClock::time_point now) {
  auto newest = reads.end();
  std::uint64_t fewest = ~std::uint64_t{0};
  for (auto r = reads.begin(); r != reads.end(); ++r) {
    if (r->path != path || r->at > now || now - r->at > firstStreamBound) continue;
    // A stream cannot tell which of several loads of its path it belongs to, so it is given the
    // lowest count among them. With reads at 4 and 6 changes it gets the copy of the second but a
    // count of 4: a needless reload is preferred to a stale page.
    fewest = std::min(fewest, r->seen);
    if (newest == reads.end() || r->seen > newest->seen) newest = r;
  }
  if (newest == reads.end()) return std::nullopt;
  pageRead match = std::move(*newest);
  match.seen = fewest;
  // A read serves one stream; the others stay for the tabs still to connect.
  reads.erase(newest);
  return match;
}

void noteRead(streamLedger& ledger, std::uint64_t browser, std::string_view path,
              std::uint64_t seen, steadyClock::time_point now) {
  // A full ledger is swept even if the last sweep was recent, as expired reads may be all that
  // fills it.
  forgetOld(ledger, now, ledger.reads >= loadLimit);
  browserRecord* b = recordOf(ledger, browser, now);
  if (b == nullptr || ledger.reads >= loadLimit) return;  // no room: its stream is up to date
  b->reads.push_back({std::string(path), seen, now, ledger.nextCopy++});
  ++ledger.reads;
}

streamVerdict claimStream(streamLedger& ledger, std::uint64_t browser, std::string_view path,
                          std::string_view returning, clientQueue* stream, std::uint64_t changes,
                          steadyClock::time_point now) {
  forgetOld(ledger, now);
  streamVerdict verdict;
  copyName& name = verdict.name;
  name.run = ledger.run;
  browserRecord* record = recordOf(ledger, browser, now);
  if (record == nullptr) {
    // no room to know it: held, as a client that is no browser is
    name = {ledger.run, ledger.nextCopy++, changes};
    // Not entered among the browser's held streams, so it is never picked to be given up.
    verdict.hold = true;
    return verdict;
  }
  browserRecord& b = *record;

  // which copy the stream is, and what it shows
  bool behind = false;
  if (!returning.empty()) {
    const std::optional<copyName> named = parseCopyName(returning);
    if (named && named->run == ledger.run) {
      // A returning copy keeps its number, and so its age among the loads, and uses up no read.
      name = *named;
    } else {
      // named by an earlier run, or not by this server: it may show anything
      name.copy = ledger.nextCopy++;
      behind = true;
    }
  } else {
    if (const std::optional<pageRead> match = matchLoad(b.reads, path, now)) {
      --ledger.reads;
      name.copy = match->copy;
      name.seen = match->seen;
    } else {
      name.copy = ledger.nextCopy++;  // a copy never served here: taken as up to date
      name.seen = changes;
    }
  }

  // A copy read after 4 changes when the count is 5 reloads and is renamed to 5, so coming back
  // with that name it is no longer behind. Such a stream takes no place among the held ones.
  if (behind || name.seen < changes) {
    verdict.reload = true;
    name.seen = changes;  // told of every change: a page that stays is not told again
    return verdict;
  }
  // held while the browser has room, or in place of an older load; polled otherwise
  const std::size_t share = loading(b, now) ? streamsWhileLoading : streamsPerBrowser;
  // With room for two and copies 3 and 7 held, copy 9 takes the place of 3. When 3 returns, the
  // oldest held is 7, which is not older, so 3 is polled and the two do not keep displacing each
  // other.
  if (b.held.size() < share) {
    verdict.hold = true;
  } else if (auto oldest = oldestHeld(b); oldest != b.held.end() && oldest->copy < name.copy) {
    verdict.ends = oldest->queue;
    b.held.erase(oldest);
    verdict.hold = true;
  }
  if (verdict.hold) b.held.push_back({stream, name.copy});
  return verdict;
}

void streamEnded(streamLedger& ledger, std::uint64_t browser, clientQueue* stream) {
  const auto found = ledger.browsers.find(browser);
  if (found == ledger.browsers.end()) return;
  // Matched by queue, not by copy, so a newer stream of the same copy keeps its entry. A polled
  // stream, or one already given up, has none.
  std::erase_if(found->second.held, [&](const heldStream& h) { return h.queue == stream; });
}

std::vector<clientQueue*> noteRequest(streamLedger& ledger, std::uint64_t browser,
                                      steadyClock::time_point now) {
  std::vector<clientQueue*> ends;
  browserRecord* record = recordOf(ledger, browser, now);
  if (record == nullptr) return ends;
  browserRecord& b = *record;
  // Windows are fixed, not sliding: the count starts again with the first request after the window
  // has run out.
  if (now - b.windowStart >= bulkWindow) {
    b.windowStart = now;
    b.windowRequests = 0;
  }
  if (++b.windowRequests < bulkRequests) return ends;
  // Each further request in a full window pushes the end of bulk loading ahead.
  b.loadingUntil = now + bulkHold;
  // the oldest loads give their streams back, down to the share of a browser loading in bulk
  while (b.held.size() > streamsWhileLoading) {
    const auto oldest = oldestHeld(b);
    ends.push_back(oldest->queue);
    // Removed at once, not when the stream really ends, so the share is right for the next claim.
    b.held.erase(oldest);
  }
  return ends;
}

void forgetOld(streamLedger& ledger, steadyClock::time_point now, bool force) {
  if (!force && now - ledger.lastSweep < firstStreamBound) return;
  ledger.lastSweep = now;
  for (auto it = ledger.browsers.begin(); it != ledger.browsers.end();) {
    browserRecord& b = it->second;
    forgetOldReads(ledger, b, now);
    // A record stays while its request window runs; erasing it would lose the count and hide a
    // bulk load in progress.
    const bool idle = b.reads.empty() && b.held.empty() && !loading(b, now) &&
                      now - b.windowStart >= bulkWindow;
    it = idle ? ledger.browsers.erase(it) : std::next(it);
  }
}

}  // namespace reload
