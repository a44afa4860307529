// Raw inotify buffers, as a read from the kernel could hand them over (or a hostile one could):
// events of known and unknown watches, names with and without padding, truncated tails.
// Each report must belong to a registered directory, and reading the same events in two
// reads must tell what one read tells (so an ended watch stays silent in the next read).

#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "fuzzCheck.hpp"
#include "platform/notifier.hpp"

namespace {

/// The registered directories, the root among them; watch descriptors 1 to 3.
const platform::watchPaths registered = {{1, "/site"}, {2, "/site/docs"}, {3, "/"}};

constexpr unsigned allKinds = platform::changeCreated | platform::changeWritten | platform::changeRemoved |
                              platform::changeMoved | platform::changeAttributes | platform::changeClosed;

/// True when `path` is `dir` itself or an entry directly in it.
bool inDirectory(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  std::string prefix(dir);
  if (prefix.back() != '/') prefix += '/';
  return path.size() > prefix.size() && path.starts_with(prefix);
}

/// The offsets where whole events end, read from each event's length field.
std::vector<std::size_t> eventEnds(std::string_view bytes) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(inotify_event)) {
    inotify_event head;
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.len > bytes.size() - at - sizeof head) break;
    at += sizeof head + head.len;
    ends.push_back(at);
  }
  return ends;
}

bool sameEnded(const std::vector<platform::endedWatch>& a, const std::vector<platform::endedWatch>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.wd == y.wd && x.moved == y.moved; });
}

/// Decoding in two reads, the watches ended by the first forgotten before the second, must
/// give what decoding in one read gives.
void checkSplit(std::string_view bytes, const platform::decodedEvents& whole) {
  std::vector<std::size_t> ends = eventEnds(bytes);
  if (ends.size() < 2) return;
  const std::size_t cut = ends[ends.size() / 2 - 1];
  platform::decodedEvents first = platform::decodeEvents(bytes.substr(0, cut), registered);
  platform::watchPaths rest = registered;
  for (const platform::endedWatch& e : first.ended) rest.erase(e.wd);
  platform::decodedEvents second = platform::decodeEvents(bytes.substr(cut), rest);

  std::vector<platform::changeReport> reports = first.reports;
  reports.insert(reports.end(), second.reports.begin(), second.reports.end());
  std::vector<platform::endedWatch> ended = first.ended;
  ended.insert(ended.end(), second.ended.begin(), second.ended.end());
  fuzz::check(reports == whole.reports, "reports do not depend on how the events are read");
  fuzz::check(sameEnded(ended, whole.ended), "ended watches do not depend on how the events are read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::asText(data, size);
  platform::decodedEvents got = platform::decodeEvents(bytes, registered);

  const std::size_t events = size / sizeof(inotify_event);
  fuzz::check(got.reports.size() <= events && got.ended.size() <= events, "at most one report and one end per event");
  for (const platform::changeReport& r : got.reports) {
    fuzz::check((r.kinds & ~allKinds) == 0, "a report carries only known kinds");
    fuzz::check(r.path.find('\0') == std::string::npos, "a path holds no zero bytes");
    if (r.overflow) {
      fuzz::check(r.path.empty() && r.kinds == 0, "an overflow names nothing");
      continue;
    }
    bool known = false;
    for (const auto& [wd, dir] : registered) known = known || inDirectory(r.path, dir);
    fuzz::check(known, "a report names a registered directory or an entry in it");
  }
  std::unordered_set<int> ended;
  for (const platform::endedWatch& e : got.ended) {
    fuzz::check(registered.contains(e.wd), "only a registered watch ends");
    fuzz::check(ended.insert(e.wd).second, "a watch ends once");
  }
  checkSplit(bytes, got);
  return 0;
}
