#include <gtest/gtest.h>

#include "platform/httpDate.hpp"

namespace platform {

// Sun, 06 Nov 1994 08:49:37 GMT, the example of RFC 9110 section 5.6.7.
constexpr std::time_t rfcExample = 784111777;

TEST(HttpDate, Format) {
  struct {
    std::time_t t;
    const char* out;
  } cases[] = {
      {rfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},            // before the epoch: floor, not truncation
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},     // leap day of a year divisible by 400
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},    // 2100 is no leap year
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // the last second the form can hold
      {253402300800, ""},                               // year 10000
  };
  for (auto& c : cases) EXPECT_EQ(formatHTTPDate(c.t), c.out) << c.t;
}

TEST(HttpDate, ParseAcceptsTheThreeForms) {
  struct {
    const char* in;
    std::time_t t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", rfcExample},        // asctime, day padded with a space
      {"Sun Nov 06 08:49:37 1994", rfcExample},        // asctime, day with two digits
      {"Mon, 06 Nov 1994 08:49:37 GMT", rfcExample},   // a wrong day name is not weighed
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},    // leap day
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      // Two-digit years: the latest year with those digits at most 50 years ahead of now
      // (these hold while the current year is 2020 to 2043).
      {"Monday, 01-Jan-24 00:00:00 GMT", 1704067200},    // 2024
      {"Thursday, 01-Jan-70 00:00:00 GMT", 3155760000},  // 2070, not 1970
      {"Wednesday, 01-Jan-99 00:00:00 GMT", 915148800},  // 1999
  };
  for (auto& c : cases) {
    std::optional<std::time_t> t = parseHTTPDate(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, c.t) << c.in;
  }
}

TEST(HttpDate, ParseRejects) {
  const char* cases[] = {
      "",
      "garbage",
      "Sun, 06 Nov 1994 08:49:37 GMT ",    // trailing text
      " Sun, 06 Nov 1994 08:49:37 GMT",    // leading text
      "Sun, 06 Nov 1994 08:49:37 UTC",     // only GMT
      "sun, 06 nov 1994 08:49:37 gmt",     // names are case-sensitive
      "Sun, 6 Nov 1994 08:49:37 GMT",      // IMF-fixdate day needs two digits
      "Sun, 06 Nov 94 08:49:37 GMT",       // and the year four
      "Sun, 31 Apr 1994 08:49:37 GMT",     // April has 30 days
      "Sun, 29 Feb 1900 08:49:37 GMT",     // 1900 is no leap year
      "Sun, 00 Nov 1994 08:49:37 GMT",     // day zero
      "Sun, 06 Nov 1994 24:00:00 GMT",     // hour 24
      "Sun, 06 Nov 1994 08:60:37 GMT",     // minute 60
      "Sun, 06 Nov 1994 08:49:60 GMT",     // second 60
      "Sun, 06 Foo 1994 08:49:37 GMT",     // no such month
      "Sun, 06 Nov 1994 8:49:37 GMT",      // one-digit hour
      "Sun, 06 Nov 1994 08:49 GMT",        // no seconds
      "Sun, 06-Nov-94 08:49:37 GMT",       // RFC 850 needs the long day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",  // and a two-digit year
      "Sun Nov 6 08:49:37 1994",           // asctime pads the day
      "Sun Nov  6 08:49:37 1994 GMT",      // asctime has no zone
      "Sun, 0x Nov 1994 08:49:37 GMT",     // not digits
  };
  for (const char* c : cases) EXPECT_FALSE(parseHTTPDate(c)) << c;
}

TEST(HttpDate, RoundTripsAcrossTheRange) {
  // Every formatted date parses back to the same second, across leap years and centuries.
  for (std::time_t t = -2208988800; t < 253402300799; t += 7919 * 86400 + 3607) {
    std::optional<std::time_t> back = parseHTTPDate(formatHTTPDate(t));
    ASSERT_TRUE(back) << t;
    ASSERT_EQ(*back, t);
  }
}

TEST(HttpDate, NowIsTheCurrentSecond) {
  const std::time_t before = std::time(nullptr);
  std::optional<std::time_t> now = parseHTTPDate(httpDateNow());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);
}

}  // namespace platform
