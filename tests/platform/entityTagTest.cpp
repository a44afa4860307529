#include "platform/entityTag.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

fileInfo sample() {
  fileInfo info;
  info.isRegular = true;
  info.inode = 0x1234;
  info.size = 100;
  info.modified = {784111777, 500000000};
  info.changed = {784111778, 250};
  return info;
}

std::string tagOf(const fileInfo& info, bool settled = true, std::uint64_t nonce = 0) {
  entityTagText buffer;
  return std::string(formatEntityTag(info, settled, nonce, buffer));
}

TEST(EntityTag, NamesTheFileWithEveryStampToTheNanosecond) {
  const fileInfo info = sample();
  EXPECT_EQ(tagOf(info), "\"1234-64-ae1b981da166f00-ae1b981f7e3d4fa\"");
  // every part of the identity shows in the tag
  fileInfo inode = info, size = info, modified = info, changed = info;
  inode.inode += 1;
  size.size += 1;
  modified.modified.tv_nsec += 1;
  changed.changed.tv_nsec += 1;
  for (const fileInfo& other : {inode, size, modified, changed}) EXPECT_NE(tagOf(other), tagOf(info));
  // a file that may still change under its stamps is named for this answer alone
  EXPECT_EQ(tagOf(info, false, 0xabc), "\"1234-64-ae1b981da166f00-ae1b981f7e3d4fa-abc\"");
  // the largest numbers fit the room
  fileInfo largest;
  largest.inode = largest.size = ~std::uint64_t{0};
  largest.modified = largest.changed = {0x7fffffffffffffff / 1000000000, 999999999};
  EXPECT_EQ(tagOf(largest, false, ~std::uint64_t{0}).size(), 2u + 16 + 16 + 16 + 16 + 16 + 4);
}

TEST(EntityTag, NoncesAreNeverGivenTwice) {
  std::uint64_t last = uniqueNonce();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t next = uniqueNonce();
    ASSERT_GT(next, last);
    last = next;
  }
}

TEST(EntityTag, ListsOfTags) {
  const std::string tag = "\"ab-1\"";
  struct {
    const char* list;
    bool strong, weak;  // whether the list names the tag under each comparison
  } cases[] = {
      {"\"ab-1\"", true, true},
      {"W/\"ab-1\"", false, true},               // a weak tag matches weakly only
      {"\"x\", \"ab-1\"", true, true},          // anywhere in a list
      {" \"x\" ,\t\"ab-1\" ", true, true},      // white space around elements
      {",,\"ab-1\",", true, true},              // empty elements are allowed
      {"*", true, true},                        // any tag
      {" * ", true, true},
      {"\"x\"", false, false},
      {"\"ab-1", false, false},                 // no closing quote
      {"ab-1", false, false},                   // no quotes at all
      {"\"AB-1\"", false, false},               // compared byte for byte
      {"\"x\" \"ab-1\"", false, false},         // not a list: no comma
      {"*, \"ab-1\"", false, false},            // "*" stands alone or not at all
      {"w/\"ab-1\"", false, false},             // the weak mark is case-sensitive
      {"", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(listNamesTag(c.list, tag, tagComparison::strong), c.strong) << c.list;
    EXPECT_EQ(listNamesTag(c.list, tag, tagComparison::weak), c.weak) << c.list;
  }
}

}  // namespace
}  // namespace platform
