#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fileCache.hpp"

namespace platform {
namespace {

class FileCache : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::string path;
  void SetUp() override {
    char templ[] = "/tmp/fernvale-cache-XXXXXX";
    dir = ::mkdtemp(templ);
    path = (dir / "page.html").string();
    std::ofstream(path, std::ios::binary) << "first";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  /// Writes `text` (five bytes) over the file in place: the same file, the same size.
  void rewrite(const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text, 5, 0), 5);
    ::close(fd);
  }
  /// Looks the file up through the cache, keeps `notes` with it, and gives whether notes were
  /// already kept from an earlier look-up.
  bool lookUp(const std::string& notes) {
    openFile f;
    EXPECT_EQ(openReadCached(path, f), 0);
    const bool had = notesOf(f) != nullptr;
    if (had) {
      EXPECT_EQ(notesOf(f)->bytes, "first");
    }
    keepNotes(f, fileNotes{notes, 1, {}});
    return had;
  }
};

TEST_F(FileCache, NotesAreKeptOnlyOnceTheFileHasSettledAndGoWithAChange) {
  // just written: what is read of it now is not kept, however often it is looked up (on a
  // machine so busy that the look-ups came later than settleTime, the file is written again)
  bool checked = false;
  for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
    const auto written = std::chrono::steady_clock::now();
    rewrite(attempt % 2 == 0 ? "first" : "fresh");
    lookUp("first");
    const bool kept = lookUp("first");
    if (std::chrono::steady_clock::now() - written >= settleTime) continue;
    EXPECT_FALSE(kept);
    checked = true;
  }
  EXPECT_TRUE(checked);
  rewrite("first");
  std::this_thread::sleep_for(settleTime + std::chrono::milliseconds(10));
  EXPECT_FALSE(lookUp("first"));
  EXPECT_TRUE(lookUp("other"));  // kept, and not replaced
  EXPECT_TRUE(lookUp("first"));

  // rewritten in place with the same size: the notes go
  rewrite("fresh");
  EXPECT_FALSE(lookUp("first"));
  EXPECT_FALSE(lookUp("first"));
}

TEST_F(FileCache, ALookUpIsSharedOnlyByRequestsThatArrivedBeforeIt) {
  // a save by rename: a new file under the same path, which a kept descriptor does not see
  auto save = [&](const char* text) {
    const std::string next = path + ".next";
    std::ofstream(next, std::ios::binary) << text;
    EXPECT_EQ(::rename(next.c_str(), path.c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_ino);
  };
  openFile first;
  lookUpShare firstShare{lookUps(), 7};  // a request that had seen 7 changes
  ASSERT_EQ(openReadCached(path, first, &firstShare), 0);
  const std::uint64_t lookedUp = lookUps();  // the look-up that kept the file
  save("saved");

  // a request that arrived before that look-up shares it: it is served the file that the look-up
  // saw, and told it is as old as what the look-up's caller had seen (not the 9 it has seen)
  openFile shared;
  lookUpShare sharing{lookedUp - 1, 9};
  ASSERT_EQ(openReadCached(path, shared, &sharing), 0);
  EXPECT_EQ(lookUps(), lookedUp);
  EXPECT_EQ(shared.info.inode, first.info.inode);
  EXPECT_EQ(sharing.seen, 7u);

  // one that arrived after it (no look-up since), or a caller with no request, looks again and
  // is served the save
  for (const std::uint64_t arrivedAt : {lookUps(), noArrival}) {
    const std::uint64_t saved = save(arrivedAt == noArrival ? "again" : "fresh");
    const std::uint64_t before = lookUps();
    openFile f;
    lookUpShare share{arrivedAt, 9};
    ASSERT_EQ(openReadCached(path, f, &share), 0);
    EXPECT_EQ(lookUps(), before + 1);
    EXPECT_EQ(f.info.inode, saved);
    EXPECT_EQ(share.seen, 9u);
  }
}

TEST(FileCacheSettle, AFileHasSettledOnceATickOfItsFileSystemHasPassed) {
  const timespec fine{1000, 250'000'000}, whole{1000, 0};
  struct {
    timespec changed;
    timespec now;
    bool settled;
  } cases[] = {
      {fine, {1000, 269'999'999}, false},
      {fine, {1000, 270'000'000}, true},
      {fine, {1001, 0}, true},
      {fine, {999, 0}, false},  // the clock was set back
      // whole seconds: a rewrite a second later may get the same stamp, on FAT two seconds later
      {whole, {1000, 500'000'000}, false},
      {whole, {1001, 999'999'999}, false},
      {whole, {1002, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settledBy(c.changed, c.now), c.settled)
        << c.changed.tv_sec << "." << c.changed.tv_nsec << " at " << c.now.tv_sec << "."
        << c.now.tv_nsec;
  }
}

}  // namespace
}  // namespace platform
