#include "platform/lineLog.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(LineLog, FormatDuration) {
  using namespace std::chrono;
  struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0s"},  // zero has its own form
      {1ns, "1ns"},
      {850ns, "850ns"},                 // below a microsecond
      {1000ns, "1\xc2\xb5s"},           // micro sign U+00B5, no decimals
      {1500ns, "1.5\xc2\xb5s"},         // trailing zeros dropped
      {999'999ns, "999.999\xc2\xb5s"},  // three decimals at most
      {2ms, "2ms"},
      {1'234'567ns, "1.234567ms"},  // six decimals
      {1'000'050ns, "1.00005ms"},   // leading zeros of the fraction kept
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1'000'000'001ns, "1.000000001s"},  // nine decimals on seconds
      {1min, "1m0s"},                     // minutes bring "0s" along
      {61s + 250ms, "1m1.25s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h, "1h0m0s"},  // "0m" between hours and seconds
      {1h + 5s, "1h0m5s"},
      {49h, "49h0m0s"},            // no days
      {-1500ns, "-1.5\xc2\xb5s"},  // negative, for completeness
  };
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.out) << c.out;
}

/// A fresh temporary directory, removed at the end of the test.
struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lineLogXXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~tempDir() { fs::remove_all(path); }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LineLog, AppendsToAnExistingFile) {
  tempDir d;
  fs::path p = d.path / "log";
  std::ofstream(p) << "old line\n";
  lineLog log;
  log.fd = openAppendLog(p.string());
  ASSERT_GE(log.fd, 0);
  logLine(log, "new");
  ::close(log.fd);
  std::string text = readAll(p);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("old line\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} new\n")))
      << text;
}

TEST(LineLog, OpenFailureGivesTheReason) {
  tempDir d;
  errorCode error;
  EXPECT_EQ(openAppendLog((d.path / "no" / "log").string(), &error), -1);
  EXPECT_TRUE(error == boost::system::errc::no_such_file_or_directory) << error.message();
  EXPECT_FALSE(fs::exists(d.path / "no"));
}

TEST(LineLog, FailedWriteIsIgnoredAndTheNextLineGoesOut) {
  tempDir d;
  lineLog log;  // fd -1: the write fails
  logLine(log, "dropped");
  log.fd = openAppendLog((d.path / "log").string());
  ASSERT_GE(log.fd, 0);
  logLine(log, "kept");
  ::close(log.fd);
  std::string text = readAll(d.path / "log");
  EXPECT_EQ(text.substr(text.size() < 5 ? 0 : text.size() - 5), "kept\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

/// Formats `t` as the stamp for the zone given by TZ.
std::string stampOf(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(LineLog, StampIsLocalTime) {
  // A zone five and a half hours east of UTC, written as a POSIX rule (no zone files needed).
  const char* saved = std::getenv("TZ");
  std::string savedTZ = saved ? saved : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();

  tempDir d;
  lineLog log;
  log.fd = openAppendLog((d.path / "log").string());
  std::time_t before = std::time(nullptr);
  logLine(log, "m");
  std::time_t after = std::time(nullptr);
  ::close(log.fd);

  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  std::string text = readAll(d.path / "log");
  ASSERT_EQ(text.size(), 22u) << text;
  std::string stamp = text.substr(0, 20);
  const std::time_t offset = 5 * 3600 + 30 * 60;
  EXPECT_GE(stamp, stampOf(before + offset)) << text;
  EXPECT_LE(stamp, stampOf(after + offset)) << text;
}

TEST(LineLog, ConcurrentLinesNeverInterleave) {
  tempDir d;
  lineLog log;
  log.fd = openAppendLog((d.path / "log").string());
  ASSERT_GE(log.fd, 0);
  constexpr int threads = 6, perThread = 200;
  // long lines make a torn write likely to show if the lock or the single write were missing
  const std::string filler(3000, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        logLine(log, "t" + std::to_string(t) + "-" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : pool) th.join();
  ::close(log.fd);

  std::istringstream in(readAll(d.path / "log"));
  const std::regex shape("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (t\\d+-\\d+) x{3000}");
  std::set<std::string> seen;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 60);
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), std::size_t{threads * perThread});
}

}  // namespace
}  // namespace platform
