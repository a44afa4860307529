#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "platform/staticFile.hpp"
#include "support/plainUser.hpp"
#include "support/recordingWriter.hpp"

namespace platform {
namespace {

using testing_support::recordingWriter;
using headerList = std::vector<std::pair<std::string, std::string>>;

// Sun, 06 Nov 1994 08:49:37 GMT; the files are stamped half a second later.
constexpr std::time_t stamp = 784111777;
constexpr const char* stampText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* laterText = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr const char* earlierText = "Sun, 06 Nov 1994 08:49:36 GMT";

/// `n` bytes in which every slice of up to 36 bytes is told apart by its position.
std::string patterned(std::size_t n) {
  constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[i % 36];
  return s;
}

class StaticFile : public ::testing::Test {
 protected:
  std::string dir;
  const std::string content = patterned(100);

  void SetUp() override {
    char tmpl[] = "/tmp/fernvaleStaticFileXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  /// Writes `data` to dir/name, stamped `seconds` and half a second; gives the path.
  std::string writeFile(const std::string& name, const std::string& data,
                        std::time_t seconds = stamp, long nanoseconds = 500000000) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  /// Opens `path` as the file handler would and runs serveFile for it with the given method,
  /// request headers and request path.
  static void serve(recordingWriter& w, const std::string& path, const std::string& method = "GET",
                    const headerList& headers = {}, const std::string& urlPath = "/f") {
    Request r;
    r.method = method;
    r.path = urlPath;
    for (auto& [name, value] : headers) EXPECT_TRUE(r.setHeader(name, value)) << name;
    openFile file;
    const int error = openRead(path, file);
    testing_support::runHandler(
        [&](ResponseWriter& rw, Request& req) { return serveFile(rw, req, file, error, path); }, w,
        r);
  }
};

TEST(StaticFileHelpers, HasDotDotSegment) {
  struct {
    const char* path;
    bool has;
  } cases[] = {
      {"/a/../b", true}, {"/..", true},       {"..", true},
      {"/a/..", true},   {"/a\\..\\b", true},                     // "\\" separates too
      {"\\..", true},    {"/a/b", false},     {"/a/..b", false},  // only whole segments
      {"/b../c", false}, {"/...", false},     {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(hasDotDotSegment(c.path), c.has) << c.path;
}

TEST_F(StaticFile, WholeFileOfSeveralSends) {
  // Larger than one send takes in a test; the type comes from the extension.
  const std::string big = patterned(150000);
  const std::string path = writeFile("style.css", big);
  recordingWriter w;
  serve(w, path);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Length"), "150000");
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.get("Last-Modified"), stampText);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_TRUE(w.body == big) << "body size " << w.body.size();
}

TEST_F(StaticFile, HeadSendsTheHeadersAlone) {
  const std::string path = writeFile("f", content);
  recordingWriter w;
  serve(w, path, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Length"), "100");
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "");

  recordingWriter ranged;
  serve(ranged, path, "HEAD", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.get("Content-Length"), "10");
  EXPECT_EQ(ranged.body, "");
}

TEST_F(StaticFile, TypeKeptOrSniffed) {
  // Text without an extension is sniffed, and the body still starts at byte 0.
  const std::string text = patterned(3000);
  const std::string notes = writeFile("notes", text);
  recordingWriter w;
  serve(w, notes);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(w.body == text);
  // Binary bytes are not text.
  recordingWriter binary;
  serve(binary, writeFile("blob", std::string("\x01\x02\x03\x00", 4)));
  EXPECT_EQ(binary.headers.get("Content-Type"), "application/octet-stream");
  // A type that the caller set wins over both the extension and the content.
  recordingWriter preset;
  preset.headers.set("Content-Type", "application/x-custom");
  serve(preset, writeFile("style.css", content));
  EXPECT_EQ(preset.headers.get("Content-Type"), "application/x-custom");
}

TEST_F(StaticFile, ExtensionTypeIsSetBeforeThePreconditions) {
  // so a 412 carries it as well; a sniffed type comes only with a body
  recordingWriter css, sniffed;
  serve(css, writeFile("style.css", content), "GET", {{"If-Unmodified-Since", earlierText}});
  serve(sniffed, writeFile("notes", content), "GET", {{"If-Unmodified-Since", earlierText}});
  EXPECT_EQ(css.status, 412);
  EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(sniffed.status, 412);
  EXPECT_FALSE(sniffed.headers.has("Content-Type"));
}

TEST_F(StaticFile, OpenFailures) {
  const std::string file = writeFile("f", content);
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {dir + "/missing", 404, "404 page not found\n"},
      {file + "/x", 404, "404 page not found\n"},  // a file used as a directory
      {fifo, 403, "403 Forbidden\n"},              // refused, never read or waited on
      {dir, 403, "403 Forbidden\n"},               // a directory is no file
      {dir + std::string("/f\0x", 4), 404, "404 page not found\n"},  // a NUL cannot name a file
  };
  for (auto& c : cases) {
    recordingWriter w;
    serve(w, c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFile, UnreadableFileIsForbidden) {
  const std::string path = writeFile("secret", content);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  testing_support::asPlainUser([&] {
    recordingWriter w;
    serve(w, path);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "403 Forbidden\n");
  });
}

TEST_F(StaticFile, DotDotInTheRequestPath) {
  const std::string path = writeFile("f", content);
  for (const char* urlPath : {"/a/../f", "/a\\..\\f"}) {
    recordingWriter w;
    serve(w, path, "GET", {}, urlPath);
    EXPECT_EQ(w.status, 400) << urlPath;
    EXPECT_EQ(w.body, "invalid URL path\n") << urlPath;
  }
}

TEST_F(StaticFile, EpochTimeHasNoLastModified) {
  // Without a modification time the date conditions are not weighed either.
  const std::string path = writeFile("f", content, 0, 0);
  recordingWriter w;
  serve(w, path, "GET", {{"If-Modified-Since", laterText}, {"If-Unmodified-Since", earlierText}});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.has("Last-Modified"));
}

TEST_F(StaticFile, Preconditions) {
  const std::string path = writeFile("f", content);
  struct {
    const char* method;
    headerList headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", stampText}}, 304},  // equal to the second, though the file
                                                         // is half a second newer
      {"GET", {{"If-Modified-Since", laterText}}, 304},
      {"HEAD", {{"If-Modified-Since", stampText}}, 304},
      {"GET", {{"If-Modified-Since", earlierText}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},  // an invalid date is ignored
      {"POST", {{"If-Modified-Since", stampText}}, 200},   // only for GET and HEAD
      {"GET", {{"If-Unmodified-Since", earlierText}}, 412},
      {"POST", {{"If-Unmodified-Since", earlierText}}, 412},
      {"GET", {{"If-Unmodified-Since", stampText}}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},  // no entity tag is ever produced
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"PUT", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}}, 200},
      // The order of RFC 9110 section 13.2.2:
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlierText}}, 200},  // If-Match first
      {"GET", {{"If-Unmodified-Since", earlierText}, {"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", stampText}}, 200},
  };
  for (auto& c : cases) {
    recordingWriter w;
    // As the file handler would, and as a compressing layer might.
    w.headers.set("Content-Type", "text/css");
    w.headers.set("Content-Encoding", "gzip");
    serve(w, path, c.method, c.headers);
    const std::string label =
        std::string(c.method) + " " + c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.headers.get("Last-Modified"), stampText) << label;
    if (c.status == 200) {
      EXPECT_EQ(w.body.size(), 100u) << label;
      continue;
    }
    EXPECT_EQ(w.body, "") << label;
    if (c.status == 304) {
      EXPECT_FALSE(w.headers.has("Content-Type")) << label;
      EXPECT_FALSE(w.headers.has("Content-Length")) << label;
      EXPECT_FALSE(w.headers.has("Content-Encoding")) << label;
    }
  }
}

TEST_F(StaticFile, AFileChangedAMomentAgoIsTaggedForEachAnswerAlone) {
  // Until its change has settled, a rewrite could leave every stamp as it is: no answer's tag
  // may match a later one. Its first answer is taken within the settling time (the file is
  // written again should the machine be too slow for that).
  auto fields = [](std::string_view tag) { return std::count(tag.begin(), tag.end(), '-') + 1; };
  for (int tries = 0; tries < 20; ++tries) {
    const std::string path = writeFile("fresh", content);
    recordingWriter first, second;
    serve(first, path);
    const std::string tag(first.headers.get("ETag"));
    if (fields(tag) != 5) continue;  // settled already
    serve(second, path, "GET", {{"If-None-Match", tag}});
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.headers.get("ETag"), tag);
    EXPECT_EQ(second.body, content);
    return;
  }
  FAIL() << "no answer came within the settling time of a write";
}

TEST_F(StaticFile, EntityTagsOnEveryAnswer) {
  const std::string path = writeFile("f", content);
  // settled, the file keeps one tag: made of its stamps, which utimensat set back
  std::string tag;
  for (int tries = 0; tries < 100; ++tries) {
    recordingWriter a, b;
    serve(a, path);
    serve(b, path);
    if (a.headers.get("ETag") == b.headers.get("ETag")) {
      tag = std::string(a.headers.get("ETag"));
      break;
    }
    ::usleep(10000);
  }
  ASSERT_FALSE(tag.empty());
  struct {
    const char* method;
    headerList headers;
    int status;
  } cases[] = {
      {"GET", {{"If-None-Match", tag}}, 304},
      {"HEAD", {{"If-None-Match", "\"x\", W/" + tag}}, 304},
      {"DELETE", {{"If-None-Match", tag}}, 412},
      {"GET", {{"If-Match", tag}}, 200},
      {"GET", {{"If-Match", "W/" + tag}}, 412},
      // If-Match decides over the date, If-None-Match over its own
      {"GET", {{"If-Match", tag}, {"If-Unmodified-Since", earlierText}}, 200},
      {"GET", {{"If-None-Match", tag}, {"If-Modified-Since", earlierText}}, 304},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, 200},
  };
  for (auto& c : cases) {
    recordingWriter w;
    serve(w, path, c.method, c.headers);
    const std::string label = std::string(c.method) + " " + c.headers.front().first + ": " +
                              c.headers.front().second;
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.headers.get("ETag"), tag) << label;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache") << label;
  }
}

TEST_F(StaticFile, SingleRanges) {
  const std::string path = writeFile("f", content);
  struct {
    const char* method;
    headerList headers;
    int status;
    const char* contentRange;  // empty: none expected
    std::string body;
  } cases[] = {
      {"GET", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", content.substr(0, 10)},
      {"GET", {{"Range", "bytes=-5"}}, 206, "bytes 95-99/100", content.substr(95)},
      {"POST", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", content.substr(0, 10)},
      {"GET", {{"Range", "bytes=200-"}}, 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"GET", {{"Range", "bytes=9-0"}}, 416, "", "invalid range\n"},
      {"GET", {{"Range", "pages=1"}}, 416, "", "invalid range\n"},
      {"GET", {{"Range", "bytes=0-99,0-0"}}, 200, "", content},  // more than the file: ignored
      // If-Range: a date equal to the modification time to the second holds.
      {"GET",
       {{"Range", "bytes=0-9"}, {"If-Range", stampText}},
       206,
       "bytes 0-9/100",
       content.substr(0, 10)},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", laterText}}, 200, "", content},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200, "", content},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"abc\""}}, 200, "", content},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "garbage"}}, 200, "", content},
      {"GET", {{"Range", "bytes=x"}, {"If-Range", laterText}}, 200, "", content},  // not parsed
      {"PUT",
       {{"Range", "bytes=0-9"}, {"If-Range", laterText}},
       206,
       "bytes 0-9/100",
       content.substr(0, 10)},  // If-Range is weighed for GET and HEAD only
  };
  for (auto& c : cases) {
    recordingWriter w;
    serve(w, path, c.method, c.headers);
    const std::string label = std::string(c.method) + " " + c.headers.front().second +
                              (c.headers.size() > 1 ? " If-Range: " + c.headers[1].second : "");
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange) << label;
    EXPECT_EQ(w.body, c.body) << label;
    EXPECT_EQ(w.headers.get("Last-Modified"), stampText) << label;
    if (c.status != 416) {
      EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.body.size())) << label;
      EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes") << label;
    }
  }
}

/// One part of a multipart/byteranges body.
struct bodyPart {
  std::map<std::string, std::string> headers;
  std::string data;
};

/// Splits a multipart body by `boundary`, checking its framing (RFC 2046 section 5.1.1).
std::vector<bodyPart> splitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<bodyPart> parts;
  const std::string delimiter = "--" + boundary;
  if (body.compare(0, delimiter.size(), delimiter) != 0) {
    ADD_FAILURE() << "body does not open with the delimiter";
    return parts;
  }
  std::size_t pos = delimiter.size();
  while (body.compare(pos, 2, "--") != 0) {
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, headEnd);
    if (body.compare(pos, 2, "\r\n") != 0 || headEnd == std::string::npos ||
        next == std::string::npos) {
      ADD_FAILURE() << "bad framing at byte " << pos;
      return parts;
    }
    bodyPart part;
    for (std::size_t line = pos + 2; line < headEnd;) {
      const std::size_t end = body.find("\r\n", line);
      const std::size_t colon = body.find(": ", line);
      part.headers[body.substr(line, colon - line)] = body.substr(colon + 2, end - colon - 2);
      line = end + 2;
    }
    part.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
  EXPECT_EQ(body.substr(pos), "--\r\n") << "closing delimiter";
  return parts;
}

TEST_F(StaticFile, SeveralRangesMakeAMultipartBody) {
  const std::string path = writeFile("f", content);
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  recordingWriter w;
  w.headers.set("Content-Type", "text/x-test");
  serve(w, path, "GET", {{"Range", "bytes=50-54, 0-9"}});
  ASSERT_EQ(w.status, 206);
  EXPECT_FALSE(w.headers.has("Content-Range"));
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
  const std::string type(w.headers.get("Content-Type"));
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_EQ(content.find(boundary), std::string::npos);

  const std::vector<bodyPart> parts = splitMultipart(w.body, boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers.at("Content-Range"), "bytes 50-54/100");
  EXPECT_EQ(parts[0].headers.at("Content-Type"), "text/x-test");
  EXPECT_EQ(parts[0].data, content.substr(50, 5));
  EXPECT_EQ(parts[1].headers.at("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(parts[1].headers.at("Content-Type"), "text/x-test");
  EXPECT_EQ(parts[1].data, content.substr(0, 10));
  EXPECT_EQ(parts[0].headers.size(), 2u);

  // HEAD declares the same length and sends nothing; boundaries differ between responses.
  recordingWriter get, head;
  serve(get, path, "GET", {{"Range", "bytes=50-54,0-9"}});
  serve(head, path, "HEAD", {{"Range", "bytes=50-54,0-9"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.get("Content-Length"), get.headers.get("Content-Length"));
  EXPECT_NE(head.headers.get("Content-Type"), get.headers.get("Content-Type"));
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticFile, FileChangingWhileSent) {
  struct {
    std::size_t size;
    std::size_t newSize;
    std::size_t bodySize;
  } cases[] = {
      {200000, 70000, 70000},    // shrank: the copy stops where the file now ends
      {200000, 0, 0},            // emptied
      {200000, 300000, 200000},  // grew: no more than the declared length
      {1000, 300, 300},          // the same for a body read in one piece
      {1000, 0, 0},
      {1000, 5000, 1000},
  };
  for (auto& c : cases) {
    testing_support::resizingWriter w;
    w.path = writeFile("f", patterned(c.size));
    w.newContent = patterned(c.newSize);
    serve(w, w.path);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(w.body.size(), c.bodySize) << c.size << " to " << c.newSize;
    EXPECT_TRUE(w.body == patterned(c.bodySize));
  }
}

TEST_F(StaticFile, FailedWriteEndsTheCopy) {
  const std::string path = writeFile("f", patterned(200000));
  struct {
    const char* range;
  } cases[] = {
      {""},                 // a whole file of several buffers
      {"bytes=0-9,20-29"},  // a multipart body: no part after the failed head
  };
  for (auto& c : cases) {
    recordingWriter w;
    w.failAt = 1;
    serve(w, path, "GET", {{"Range", c.range}});
    EXPECT_EQ(w.calls, 1) << "writes tried after the failure, range " << c.range;
    EXPECT_EQ(w.body, "");
  }
}

}  // namespace
}  // namespace platform
