#include "platform/headerMap.hpp"

#include <gtest/gtest.h>

namespace platform {

TEST(HeaderMap, SetReplacesEveryFieldOfThatNameIgnoringCase) {
  headerMap h;
  h.add("Set-Cookie", "a");
  h.add("set-cookie", "b");
  h.add("X-Other", "c");
  h.set("SET-COOKIE", "d");
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(h.get("Set-Cookie"), "d");
  EXPECT_EQ(h.get("x-other"), "c");
  h.del("X-OTHER");
  EXPECT_FALSE(h.has("X-Other"));
  h.clear();
  EXPECT_EQ(h.get("Set-Cookie"), "");
}

TEST(HeaderMap, CanonicalNames) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"www-authenticate", "Www-Authenticate"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"etag", "Etag"},
      {"bad name", "bad name"},  // not a token: left as it is
  };
  for (auto& c : cases) {
    std::string out;
    appendCanonicalName(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(HeaderMap, FieldsAreStoredAsTheyGoOnTheWire) {
  headerMap h;
  h.add("x-note", "a\r\nInjected: yes\n");
  h.add("bad name", "v");
  EXPECT_EQ(h.fields[0].name, "X-Note");
  EXPECT_EQ(h.fields[0].value, "a  Injected: yes ");  // a line break never reaches the wire
  EXPECT_EQ(h.fields[1].name, "bad name");
  EXPECT_EQ(h.get("X-NOTE"), "a  Injected: yes ");
  // slots are reused from response to response: a name is made canonical in a used slot too
  h.clear();
  h.add("X-NOTE", "b");
  h.add("bad name", "w");
  h.add("x-third", "c");
  EXPECT_EQ(h.fields[0].name, "X-Note");
  EXPECT_EQ(h.fields[1].name, "bad name");
  EXPECT_EQ(h.fields[2].name, "X-Third");
}

TEST(HeaderMap, ALineBreakIsFoundWhereverItStands) {
  // values are looked at eight bytes at a time: a break in each place of a word, and after
  const std::string plain = "0123456789abcdefghijklmnopq";  // 27 bytes: three words and three
  for (char brk : {'\r', '\n'}) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string value = plain;
      value[at] = brk;
      headerMap h;
      h.set("X-Value", value);
      std::string want = plain;
      want[at] = ' ';
      EXPECT_EQ(h.get("X-Value"), want) << "break at " << at;
    }
  }
  // bytes that differ from CR or LF by one bit, and high bytes, are no line breaks
  const std::string near = "\x0c\x0e\x0b\x09\x8a\x8d\xff\x2a\x2d";
  headerMap h;
  h.set("X-Near", near);
  EXPECT_EQ(h.get("X-Near"), near);
}

TEST(HeaderMap, SetReplacesInPlaceAndDropsTheOthers) {
  headerMap h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  h.set("a", "5");
  ASSERT_EQ(h.count, 3u);
  EXPECT_EQ(h.fields[0].name, "A");
  EXPECT_EQ(h.fields[0].value, "5");
  EXPECT_EQ(h.fields[1].name, "B");
  EXPECT_EQ(h.fields[2].name, "C");
  h.set("D", "6");
  ASSERT_EQ(h.count, 4u);
  EXPECT_EQ(h.fields[3].value, "6");
}

}  // namespace platform
