#include "reload/policy.hpp"

#include <algorithm>
#include <limits>
#include <optional>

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

bool inDoubt(const pageCopy& c) { return c.seen != c.seenAtMost; }

std::size_t heldCount(const browserRecord& b) {
  return static_cast<std::size_t>(
      std::count_if(b.copies.begin(), b.copies.end(), [](const pageCopy& c) { return c.held; }));
}

/// The held copy loaded first, among those not in doubt when `sureOnly`; or null.
pageCopy* oldestHeld(browserRecord& b, bool sureOnly = false) {
  pageCopy* oldest = nullptr;
  for (pageCopy& c : b.copies) {
    if (!c.held || (sureOnly && inDoubt(c))) continue;
    if (oldest == nullptr || c.loadedAt < oldest->loadedAt) oldest = &c;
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

pageCopy* copyWithId(browserRecord& b, std::uint64_t id) {
  for (pageCopy& c : b.copies)
    if (c.id == id) return &c;
  return nullptr;
}

void forget(copyLedger& ledger, browserRecord& b, std::uint64_t id) {
  const auto found =
      std::find_if(b.copies.begin(), b.copies.end(), [&](const pageCopy& c) { return c.id == id; });
  if (found == b.copies.end()) return;
  b.copies.erase(found);
  --ledger.copies;
}

pageCopy& newCopy(copyLedger& ledger, browserRecord& b, std::string_view path,
                  steadyClock::time_point now) {
  pageCopy& c = b.copies.emplace_back();
  ++ledger.copies;
  c.path = path;
  c.id = b.nextCopy++;
  c.loadedAt = now;
  return c;
}

/// True when a stream at `stream` can be the first of a load read at `load`.
bool canBeFirst(steadyClock::time_point load, steadyClock::time_point stream) {
  return load <= stream && stream <= load + firstStreamBound;
}

/// The load that each stream of `book` is matched to, in a matching where every stream has a
/// load of its own, if there is one; the lines `skipStream` and `skipLoad` are left out. Streams
/// in the order they came, each to the load read first among those it can be: that finds a
/// matching whenever one exists.
std::optional<std::vector<std::size_t>> matching(const std::vector<bookLine>& book,
                                                 std::size_t skipStream, std::size_t skipLoad) {
  const std::size_t none = book.size();
  std::vector<std::size_t> partner(book.size(), none);
  std::vector<bool> taken(book.size(), false);
  std::vector<std::size_t> streams;
  for (std::size_t i = 0; i < book.size(); ++i)
    if (book[i].stream && i != skipStream) streams.push_back(i);
  std::stable_sort(streams.begin(), streams.end(),
                   [&](std::size_t x, std::size_t y) { return book[x].at < book[y].at; });
  for (std::size_t s : streams) {
    std::size_t pick = none;
    for (std::size_t l = 0; l < book.size(); ++l) {
      if (book[l].stream || l == skipLoad || taken[l] || !canBeFirst(book[l].at, book[s].at))
        continue;
      if (pick == none || book[l].at < book[pick].at) pick = l;
    }
    if (pick == none) return std::nullopt;
    taken[pick] = true;
    partner[s] = pick;
  }
  return partner;
}

/// What the copy of the stream on line `s` may show: the change counts of the loads it can be
/// the first of, and whether one of them can still be matched to a stream yet to come.
struct showing {
  std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t most = 0;
  bool open = false;                ///< a stream yet to come may still tell which
  steadyClock::time_point settled;  ///< when none can any more
  steadyClock::time_point latest;   ///< when the last of them was read
};

/// What holds for a book as a whole, the same for each of its streams, worked out once per look.
struct bookShape {
  const std::vector<bookLine>& book;
  steadyClock::time_point now;
  /// Every stream has a load of its own (not so should a load have been forgotten under one).
  bool matched = matching(book, book.size(), book.size()).has_value();
  std::optional<bool> leftOpen = std::nullopt;  ///< see loadLeftOpen, once asked

  /// True when a stream yet to come can still be matched to a load: one whose window is open and
  /// that the streams so far can leave to it.
  bool loadLeftOpen() {
    if (!leftOpen) {
      leftOpen = false;
      for (std::size_t l = 0; l < book.size() && !*leftOpen; ++l) {
        if (book[l].stream || now > book[l].at + firstStreamBound) continue;
        leftOpen = matching(book, book.size(), l).has_value();
      }
    }
    return *leftOpen;
  }
};

/// True when the stream on line `s` may be the first of the load on line `l`: it came in the
/// load's window, and the other streams can still each have a load of their own. With a load
/// forgotten under a stream, it may be any load before it.
bool mayBeFirstOf(bookShape& shape, std::size_t s, std::size_t l) {
  const std::vector<bookLine>& book = shape.book;
  if (book[l].stream || !canBeFirst(book[l].at, book[s].at)) return false;
  return !shape.matched || matching(book, s, l).has_value();
}

showing mayShow(bookShape& shape, std::size_t s) {
  const std::vector<bookLine>& book = shape.book;
  showing show;
  for (std::size_t l = 0; l < book.size(); ++l) {
    if (!mayBeFirstOf(shape, s, l)) continue;
    show.fewest = std::min(show.fewest, book[l].seen);
    show.most = std::max(show.most, book[l].seen);
    show.settled = std::max(show.settled, book[l].at + firstStreamBound);
    show.latest = std::max(show.latest, book[l].at);
  }
  if (show.most < show.fewest) show.fewest = show.most;  // no load at all
  show.open = show.fewest != show.most && shape.loadLeftOpen();
  return show;
}

/// A load behind that the stream on line `s` may be the first of and that no stream reloaded at
/// once in the name of yet; taken for it. False when there is none.
bool spendLoadBehind(std::vector<bookLine>& book, std::size_t s, std::uint64_t changes,
                     steadyClock::time_point now) {
  bookShape shape{book, now};
  for (std::size_t l = 0; l < book.size(); ++l) {
    if (book[l].spent || book[l].seen >= changes || !mayBeFirstOf(shape, s, l)) continue;
    book[l].spent = true;  // the matching reads no `spent`
    return true;
  }
  return false;
}

/// Takes a reload to a copy found behind: its held stream gets it now, a polled copy when its
/// stream comes back.
void behind(pageCopy& c, std::uint64_t changes, std::vector<clientQueue*>& reload) {
  c.seenAtMost = c.seen;
  if (c.seen < changes && c.stream != nullptr && c.held) reload.push_back(c.stream);
}

/// Settles the streams of `book` in doubt that can be settled (see settleDoubts), then lets go
/// of what no stream to come can be matched with.
void settleBook(copyLedger& ledger, browserRecord& b, std::vector<bookLine>& book,
                std::uint64_t changes, steadyClock::time_point now,
                std::vector<clientQueue*>& reload) {
  bookShape shape{book, now};  // settling changes no line that the matching reads
  for (std::size_t s = 0; s < book.size(); ++s) {
    bookLine& line = book[s];
    if (!line.stream || !line.inDoubt) continue;
    pageCopy* c = copyWithId(b, line.copy);
    if (c == nullptr) {
      line.inDoubt = false;  // its copy is gone
      continue;
    }
    const showing show = mayShow(shape, s);
    c->seen = show.fewest;
    c->seenAtMost = show.most;
    if (show.open && show.fewest < changes && show.most >= changes && now < line.at + doubtLimit)
      continue;
    line.inDoubt = false;
    behind(*c, changes, reload);  // what nothing can tell counts as behind
  }
  // Streams older than twice the bound have settled; each goes with the load it is matched to,
  // so what stays still matches. A load no stream in the book nor to come can be is gone.
  const auto old = now - 2 * firstStreamBound;
  const auto partner = matching(book, book.size(), book.size());
  std::vector<bool> drop(book.size(), false);
  for (std::size_t i = 0; i < book.size(); ++i) {
    const bookLine& line = book[i];
    const bool oldStream = line.stream && !line.inDoubt && line.at < old;
    if (oldStream) drop[i] = true;
    if (oldStream && partner && (*partner)[i] < book.size()) drop[(*partner)[i]] = true;
    const bool taken = partner && std::find(partner->begin(), partner->end(), i) != partner->end();
    if (!line.stream && !taken && line.at + firstStreamBound < now - firstStreamBound)
      drop[i] = true;
  }
  for (std::size_t i = book.size(); i-- > 0;) {
    if (!drop[i]) continue;
    if (!book[i].stream && book[i].copy != 0) forget(ledger, b, book[i].copy);
    book.erase(book.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

/// The book of `path`, made on first use while the ledger has room for it (copyLimit); or null.
std::vector<bookLine>* bookOf(copyLedger& ledger, browserRecord& b, std::string_view path) {
  if (auto found = b.books.find(std::string(path)); found != b.books.end()) return &found->second;
  if (ledger.books >= copyLimit) return nullptr;
  ++ledger.books;
  return &b.books[std::string(path)];
}

/// Copies not back within returnSlack of when they were expected: their page's book takes each
/// as a load whose first stream may still come.
void bookOverdue(copyLedger& ledger, browserRecord& b, steadyClock::time_point now) {
  for (pageCopy& c : b.copies) {
    if (c.stream != nullptr || c.overdue || now <= c.expected + returnSlack) continue;
    c.overdue = true;
    bookLine load;
    load.at = c.expected + returnSlack;
    load.seen = c.seen;
    load.copy = c.id;
    if (auto* book = bookOf(ledger, b, c.path)) book->push_back(load);
  }
}

void settleBrowser(copyLedger& ledger, browserRecord& b, std::uint64_t changes,
                   steadyClock::time_point now, std::vector<clientQueue*>& reload) {
  bookOverdue(ledger, b, now);
  for (auto& [path, book] : b.books) settleBook(ledger, b, book, changes, now, reload);
}

/// Beyond bookLimit lines, the oldest settled stream goes with the load it is matched to; with
/// none, the oldest load. Streams in doubt stay.
void trimBook(copyLedger& ledger, browserRecord& b, std::vector<bookLine>& book) {
  while (book.size() > bookLimit) {
    const std::size_t none = book.size();
    std::size_t oldest = none;
    for (std::size_t i = 0; i < book.size(); ++i) {
      if (book[i].stream && !book[i].inDoubt && (oldest == none || book[i].at < book[oldest].at))
        oldest = i;
    }
    std::size_t load = none;
    if (oldest != none) {
      if (const auto partner = matching(book, none, none)) load = (*partner)[oldest];
    } else {
      for (std::size_t i = 0; i < book.size(); ++i)
        if (!book[i].stream && (load == none || book[i].at < book[load].at)) load = i;
    }
    if (oldest == none && load == none) return;  // every line a stream in doubt
    if (load != none && book[load].copy != 0) forget(ledger, b, book[load].copy);
    for (std::size_t i = book.size(); i-- > 0;)
      if (i == oldest || i == load) book.erase(book.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

/// Adds the stream of copy `c` to `book` and gives what its copy may show; `c` is in doubt when
/// that straddles a change.
void bookFirstStream(std::vector<bookLine>& book, pageCopy& c, std::uint64_t changes,
                     steadyClock::time_point now, streamVerdict& verdict) {
  bookLine line;
  line.at = now;
  line.stream = true;
  line.copy = c.id;
  book.push_back(line);
  bookShape shape{book, now};
  const showing show = mayShow(shape, book.size() - 1);
  c.seen = show.fewest;
  c.seenAtMost = show.most;
  if (show.latest != steadyClock::time_point{}) c.loadedAt = show.latest;
  book.back().inDoubt = show.fewest < changes && show.most >= changes;
  if (book.back().inDoubt) verdict.settleBy = std::min(show.settled, now + doubtLimit);
}

/// Books copy `c`, due at `due` and showing `seen`, as a load, and the stream taken for it as a
/// first stream: the stream may have been a load's first, and the copy may come late. A copy
/// behind reloads whatever else its stream may have been.
void bookBoth(std::vector<bookLine>& book, steadyClock::time_point due, std::uint64_t seen,
              pageCopy& c, std::uint64_t changes, steadyClock::time_point now,
              streamVerdict& verdict) {
  bookLine load;
  load.at = due;
  load.seen = seen;
  book.push_back(load);
  bookFirstStream(book, c, changes, now, verdict);
  if (seen < changes) {
    c.seen = c.seenAtMost = seen;
    book.back().inDoubt = false;
    verdict.settleBy.reset();
  }
}

bool loadDue(const std::vector<bookLine>& book, steadyClock::time_point now) {
  return std::any_of(book.begin(), book.end(),
                     [&](const bookLine& l) { return !l.stream && canBeFirst(l.at, now); });
}

}  // namespace

void noteRead(copyLedger& ledger, std::uint64_t browser, std::string_view path, std::uint64_t seen,
              steadyClock::time_point now) {
  forgetOldCopies(ledger, now);
  browserRecord& b = recordOf(ledger, browser);
  bookLine load;
  load.at = now;
  load.seen = seen;
  auto* book = bookOf(ledger, b, path);
  if (book == nullptr) return;  // no room: its stream is taken as up to date
  book->push_back(load);
  trimBook(ledger, b, *book);
}

requestVerdict noteRequest(copyLedger& ledger, std::uint64_t browser, std::uint64_t changes,
                           steadyClock::time_point now) {
  requestVerdict verdict;
  if (ledger.browsers.size() >= browserLimit && !ledger.browsers.contains(browser)) {
    if (now - ledger.lastMadeRoom < bulkWindow) return verdict;
    ledger.lastMadeRoom = now;
    forgetOldCopies(ledger, now);
    if (ledger.browsers.size() >= browserLimit) return verdict;
  }
  browserRecord& b = recordOf(ledger, browser);
  (void)changes;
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
  settleBrowser(ledger, b, changes, now, verdict.suspects);
  std::vector<bookLine> noRoom;  // with no room for the page's book, nothing it holds is kept
  auto* found = bookOf(ledger, b, path);
  auto& book = found != nullptr ? *found : noRoom;

  // a copy coming back when expected
  pageCopy* back = nullptr;
  for (pageCopy& c : b.copies) {
    if (c.path != path || c.stream != nullptr || c.overdue || now < c.expected ||
        now > c.expected + returnSlack)
      continue;
    if (back == nullptr || c.expected < back->expected) back = &c;
  }
  std::erase_if(b.returns, [&](const cameBack& c) { return now > c.expected + returnSlack; });
  std::uint64_t id = 0;
  if (back != nullptr) {
    id = back->id;
    if (inDoubt(*back)) {
      verdict.settleBy = now + doubtLimit;  // its doubt is in the book already
    } else if (now > back->expected + promptReturn && loadDue(book, now)) {
      bookBoth(book, back->expected, back->seen, *back, changes, now, verdict);
    } else {
      b.returns.push_back({std::string(path), back->expected, now, back->seen, back->id});
    }
  } else {
    // a second stream in the window of copies that came back: a stream taken for one of them
    // may have been a load's first stream, and this one that copy's
    for (const cameBack& earlier : b.returns) {
      if (earlier.path != path) continue;
      bookLine load;
      load.at = earlier.expected;
      load.seen = earlier.seen;
      book.push_back(load);
      bookLine first;
      first.at = earlier.at;
      first.stream = true;
      first.copy = earlier.copy;
      first.inDoubt = true;  // settled with this page's book below
      book.push_back(first);
    }
    std::erase_if(b.returns, [&](const cameBack& c) { return c.path == path; });
    pageCopy& c = newCopy(ledger, b, path, now);
    id = c.id;
    c.seen = c.seenAtMost = changes;  // never served here: taken as up to date
    if (loadDue(book, now)) bookFirstStream(book, c, changes, now, verdict);
  }
  trimBook(ledger, b, book);
  settleBook(ledger, b, book, changes, now, verdict.suspects);  // this stream may tell
  pageCopy* copy = copyWithId(b, id);
  if (copy == nullptr) return verdict;  // trimmed away at once: it is polled
  copy->stream = stream;
  if (copy->seenAtMost < changes) {
    verdict.reload = true;
    return verdict;
  }

  // held while the browser has room, or in place of an older load; polled otherwise. A stream in
  // doubt is held in place of one that is not, so that it can reload as soon as it is settled.
  const std::size_t share = loading(b, now) ? streamsWhileLoading : streamsPerBrowser;
  if (heldCount(b) < share) {
    verdict.hold = true;
  } else if (pageCopy* oldest = oldestHeld(b, true);
             oldest != nullptr && (oldest->loadedAt < copy->loadedAt || inDoubt(*copy))) {
    oldest->held = false;
    verdict.ends = oldest->stream;
    verdict.hold = true;
  }
  copy->held = verdict.hold;
  if (!verdict.hold || !inDoubt(*copy)) verdict.settleBy.reset();
  // a stream in doubt with no room to wait in: polled, it would learn nothing until it comes back
  if (!verdict.hold && inDoubt(*copy)) {
    const auto line = std::find_if(book.begin(), book.end(),
                                   [&](const bookLine& l) { return l.stream && l.copy == id; });
    if (line != book.end() &&
        spendLoadBehind(book, static_cast<std::size_t>(line - book.begin()), changes, now)) {
      copy->seenAtMost = copy->seen;  // taken for the copy behind
      line->inDoubt = false;
      verdict.reload = true;
    }
  }
  return verdict;
}

std::vector<clientQueue*> settleDoubts(copyLedger& ledger, std::uint64_t changes,
                                       steadyClock::time_point now) {
  std::vector<clientQueue*> reload;
  for (auto& [id, b] : ledger.browsers) settleBrowser(ledger, b, changes, now, reload);
  return reload;
}

void streamEnded(copyLedger& ledger, std::uint64_t browser, clientQueue* stream, streamEnd how,
                 steadyClock::time_point now) {
  auto found = ledger.browsers.find(browser);
  if (found == ledger.browsers.end()) return;
  browserRecord& b = found->second;
  for (pageCopy& c : b.copies) {
    if (c.stream != stream) continue;
    if (how != streamEnd::quiet) {
      forget(ledger, b, c.id);
    } else {
      c.stream = nullptr;
      c.held = false;
      c.expected = now + reconnectDelay;
    }
    return;
  }
}

void forgetOldCopies(copyLedger& ledger, steadyClock::time_point now) {
  for (auto it = ledger.browsers.begin(); it != ledger.browsers.end();) {
    browserRecord& b = it->second;
    const auto before = b.copies.size();
    std::erase_if(b.copies, [&](const pageCopy& c) {
      return c.stream == nullptr && now - c.expected > copyLifetime;
    });
    ledger.copies -= before - b.copies.size();
    // a book goes once nothing in it can matter: its newest lines are at its end
    ledger.books -= std::erase_if(b.books, [&](const auto& page) {
      const auto& book = page.second;
      return std::none_of(book.rbegin(), book.rend(),
                          [&](const bookLine& l) { return now - l.at <= 3 * firstStreamBound; });
    });
    const bool idle = b.copies.empty() && b.books.empty() && !loading(b, now) &&
                      now - b.windowStart >= bulkWindow;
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
    owner->copies.erase(owner->copies.begin() + static_cast<std::ptrdiff_t>(at));
    --ledger.copies;
  }
}

}  // namespace reload
