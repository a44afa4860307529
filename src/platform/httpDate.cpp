#include "platform/httpDate.hpp"

#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr std::array<std::string_view, 7> dayNames = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t secondsPerDay = 86400;

/// A date and time of day in UTC; month 1-12.
struct civilTime {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

/// The date of a day counted from 1970-01-01 (the inverse of daysFromCivil).
civilTime civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  civilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

/// The year that a two-digit RFC 850 year stands for: the latest with those digits that is at
/// most 50 years ahead of the current year (RFC 9110 section 5.6.7).
std::int64_t widenYear(int twoDigits) {
  const std::int64_t now = civilFromDays(std::time(nullptr) / secondsPerDay).year;
  std::int64_t year = now - now % 100 + twoDigits;
  if (year > now + 50) year -= 100;
  return year;
}

/// The three forms of RFC 9110 section 5.6.7, in strftime's notation: %a and %A a short and a
/// long day name, %d a two-digit day, %e a two-digit or space-padded day, %b a month name, %Y
/// a four-digit and %y a two-digit year. Every other byte stands for itself.
constexpr std::array<std::string_view, 3> dateForms = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
    "%a %b %e %H:%M:%S %Y",       // asctime
};

/// Reads `text` in `form` from left to right; the first mismatch ends it.
struct dateReader {
  std::string_view text;
  std::size_t pos = 0;

  int digits(std::size_t n, bool& ok) {
    int v = 0;
    for (std::size_t i = 0; ok && i < n; ++i, ++pos) {
      ok = pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
      if (ok) v = v * 10 + (text[pos] - '0');
    }
    return v;
  }
  /// Reads one of `names` and gives its index.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names, bool& ok) {
    for (std::size_t i = 0; i < N; ++i) {
      if (text.substr(pos, names[i].size()) == names[i]) {
        pos += names[i].size();
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }

  /// The fields of `text` read in `form`; nothing when the text does not fit the form exactly.
  std::optional<civilTime> read(std::string_view form) {
    civilTime c;
    bool ok = true;
    for (std::size_t i = 0; ok && i < form.size(); ++i) {
      if (form[i] != '%') {
        ok = pos < text.size() && text[pos++] == form[i];
        continue;
      }
      switch (form[++i]) {
        case 'a':
          (void)name(dayNames, ok);
          break;
        case 'A':
          (void)name(longDayNames, ok);
          break;
        case 'b':
          c.month = name(monthNames, ok) + 1;
          break;
        case 'd':
          c.day = digits(2, ok);
          break;
        case 'e':
          if (pos < text.size() && text[pos] == ' ') {
            ++pos;
            c.day = digits(1, ok);
          } else {
            c.day = digits(2, ok);
          }
          break;
        case 'Y':
          c.year = digits(4, ok);
          break;
        case 'y':
          c.year = widenYear(digits(2, ok));
          break;
        case 'H':
          c.hour = digits(2, ok);
          break;
        case 'M':
          c.minute = digits(2, ok);
          break;
        case 'S':
          c.second = digits(2, ok);
          break;
      }
    }
    if (!ok || pos != text.size()) return std::nullopt;
    return c;
  }
};

bool inRange(const civilTime& c) {
  return c.day >= 1 && c.day <= daysInMonth(c.year, c.month) && c.hour <= 23 && c.minute <= 59 &&
         c.second <= 59;
}

/// Writes `v` (0-99) as two digits at `to`; gives the position after them.
char* putTwoDigits(char* to, int v) {
  to[0] = static_cast<char>('0' + v / 10);
  to[1] = static_cast<char>('0' + v % 10);
  return to + 2;
}

char* putText(char* to, std::string_view text) {
  for (char c : text) *to++ = c;
  return to;
}

}  // namespace

std::string_view formatHTTPDate(std::time_t t, httpDateText& out) {
  // the same time as last on this thread (a file served again and again) is copied
  thread_local std::time_t lastTime = 0;
  thread_local httpDateText lastText{};
  if (t == lastTime && lastText[0] != 0) {
    out = lastText;
    return {out.data(), out.size()};
  }
  std::int64_t days = static_cast<std::int64_t>(t) / secondsPerDay;
  std::int64_t secs = static_cast<std::int64_t>(t) % secondsPerDay;
  if (secs < 0) {
    secs += secondsPerDay;
    --days;
  }
  const civilTime c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999) return {};
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days % 7) + 11) % 7;
  const int year = static_cast<int>(c.year);

  // "Sun, 06 Nov 1994 08:49:37 GMT"
  out.fill(' ');
  char* to = putText(out.data(), dayNames[weekday]);
  to = putText(to, ", ");
  to = putTwoDigits(to, c.day) + 1;
  to = putText(to, monthNames[c.month - 1]) + 1;
  to = putTwoDigits(to, year / 100);
  to = putTwoDigits(to, year % 100) + 1;
  to = putTwoDigits(to, static_cast<int>(secs / 3600));
  *to++ = ':';
  to = putTwoDigits(to, static_cast<int>(secs / 60 % 60));
  *to++ = ':';
  to = putTwoDigits(to, static_cast<int>(secs % 60));
  putText(to, " GMT");
  lastTime = t;
  lastText = out;
  return {out.data(), out.size()};
}

std::string formatHTTPDate(std::time_t t) {
  httpDateText text;
  return std::string(formatHTTPDate(t, text));
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  std::optional<civilTime> c;
  for (std::string_view form : dateForms) {
    if ((c = dateReader{text}.read(form))) break;
  }
  if (!c || !inRange(*c)) return std::nullopt;
  const std::int64_t days = daysFromCivil(c->year, c->month, c->day);
  return static_cast<std::time_t>(days * secondsPerDay + c->hour * 3600 + c->minute * 60 +
                                  c->second);
}

std::string_view httpDateNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedText = formatHTTPDate(now);
    cachedSecond = now;
  }
  return cachedText;
}

}  // namespace platform
