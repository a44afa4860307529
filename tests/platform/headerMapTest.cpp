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

}  // namespace platform
