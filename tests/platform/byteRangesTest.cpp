#include <gtest/gtest.h>

#include "platform/byteRanges.hpp"

namespace platform {

TEST(ByteRanges, Parse) {
  using o = rangeOutcome;
  struct {
    const char* header;
    std::uint64_t size;
    rangeOutcome outcome;
    std::vector<byteRange> ranges;
  } cases[] = {
      {"", 100, o::none, {}},
      {"bytes=0-9", 100, o::ok, {{0, 10}}},
      {"bytes=10-", 100, o::ok, {{10, 90}}},
      {"bytes=-10", 100, o::ok, {{90, 10}}},                        // the last ten bytes
      {"bytes=99-99", 100, o::ok, {{99, 1}}},                       // the last byte alone
      {"bytes=90-200", 100, o::ok, {{90, 10}}},                     // end cut to the last byte
      {"bytes=-200", 100, o::ok, {{0, 100}}},                       // suffix longer than the file
      {"bytes=0-99999999999999999999999", 100, o::ok, {{0, 100}}},  // end beyond 64 bits
      {"bytes= 0-9 ,\t20-29 ", 100, o::ok, {{0, 10}, {20, 10}}},    // white space around specs
      {"bytes=0-9,,20-29", 100, o::ok, {{0, 10}, {20, 10}}},        // empty elements skipped
      {"bytes=50-59,0-9", 100, o::ok, {{50, 10}, {0, 10}}},         // order kept
      {"bytes=0-9,200-300", 100, o::ok, {{0, 10}}},                 // the outside one dropped
      {"bytes=-0,0-0", 100, o::ok, {{0, 1}}},                       // "-0" dropped

      {"bytes=100-", 100, o::noOverlap, {}},  // starts at the end
      {"bytes=200-300", 100, o::noOverlap, {}},
      {"bytes=-0", 100, o::noOverlap, {}},  // an empty suffix
      {"bytes=0-0", 0, o::noOverlap, {}},   // nothing in an empty file
      {"bytes=-5", 0, o::noOverlap, {}},
      {"bytes=99999999999999999999999-", 100, o::noOverlap, {}},  // start beyond 64 bits

      {"bytes=0-99,0-0", 100, o::ignored, {}},  // 101 bytes from a 100-byte file
      {"bytes=-60,-60", 100, o::ignored, {}},

      {"bytes=", 100, o::malformed, {}},     // an empty list
      {"bytes= , ", 100, o::malformed, {}},  // only empty elements
      {"items=0-9", 100, o::malformed, {}},  // another unit
      {"bytes 0-9", 100, o::malformed, {}},
      {"Bytes=0-9", 100, o::malformed, {}},
      {"bytes=9-0", 100, o::malformed, {}},  // start after end
      {"bytes=5", 100, o::malformed, {}},    // no dash
      {"bytes=-", 100, o::malformed, {}},    // neither position
      {"bytes=a-9", 100, o::malformed, {}},
      {"bytes=0-9x", 100, o::malformed, {}},
      {"bytes=+1-9", 100, o::malformed, {}},
      {"bytes=0 - 9", 100, o::malformed, {}},  // no white space inside a range
      {"bytes=--5", 100, o::malformed, {}},
      {"bytes=0-9,x", 100, o::malformed, {}},        // one bad range spoils the list
      {"bytes=200-300,9-0", 100, o::malformed, {}},  // even after a dropped one
  };
  for (auto& c : cases) {
    rangeRequest got = parseRange(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

TEST(ByteRanges, ContentRange) {
  EXPECT_EQ(contentRange({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(contentRange({99, 1}, 100), "bytes 99-99/100");  // one byte: first equals last
}

}  // namespace platform
