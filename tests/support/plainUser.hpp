#pragma once
// Running checks as a user whom file permissions bind, also when the tests run as root.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace testing_support {

/// Runs `checks` (assertions) as a user whom permissions bind: in this process, or, when it
/// is the superuser's, in a child process that has become nobody. A check that fails in the
/// child is reported there as it fails, and fails the running test here too. The files the
/// checks reach must be reachable for nobody.
inline void asPlainUser(const std::function<void()>& checks) {
  if (::geteuid() != 0) {
    checks();
    return;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    const bool nobody = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                        ::setresuid(65534, 65534, 65534) == 0;
    if (nobody) checks();
    std::fflush(nullptr);
    ::_exit(!nobody ? 2 : ::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the checks run as nobody did not finish";
  const int failed = WEXITSTATUS(status);
  EXPECT_NE(failed, 2) << "could not become nobody";
  EXPECT_NE(failed, 1) << "checks run as nobody failed (above)";
}

}  // namespace testing_support
