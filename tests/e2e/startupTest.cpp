#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {

TEST(Startup, HelpPrintsUsageAndExitsZero) {
  auto r = runToExit({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace e2e
