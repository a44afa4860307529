/*
 * Runs basicAuthOK over a table of Authorization values and configured credentials, then runs
 * sendChallenge against a recording writer and inspects the status, headers and body it leaves.
 * The two tests share no state. In the first, each table row gets a request of its own, so a
 * header set for one row can't affect the next. In the second, the writer holds headers before the
 * handler runs, which shows whether they are replaced or merely added to.
 */
#include "serve/accessCheck.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/recordingWriter.hpp"

namespace serve {
namespace {

// Base64 of the credentials the cases present.
constexpr const char* aliceS3cret = "YWxpY2U6czNjcmV0";       // alice:s3cret
// The plain text is 13 bytes, four groups of three and one byte over, so the encoding has 20
// characters, the last two of them padding. The padding cases cut it to 18 or 19. Changing its
// final Q to R alters only bits that decoding drops, so that row still expects a match.
constexpr const char* aliceSecret1 = "YWeuB1S1f9KlquU0HO==";  // alice:secret1 (padded)

// An empty user or pass means that half is not configured; with both empty, access is open
// whatever the header holds.
struct authCase {
  const char* why;
  const char* user;
  const char* pass;
  std::vector<std::string> authorization;  // the "Authorization" fields, in order
  bool ok;
};

TEST(AccessCheck, BasicAuthOK) {
  const std::string good = std::string("Basic ") + aliceS3cret;
  const authCase cases[] = {
      // nothing configured: the header is not even read
      {"open, no header", "", "", {}, true},
      {"open, garbage header", "", "", {"Basic !!!"}, true},
      {"open, wrong credentials", "", "", {"Basic eDpwdw=="}, true},
      // missing credentials and other schemes
      {"no header", "alice", "s3cret", {}, false},
      {"empty header", "alice", "s3cret", {""}, false},
      {"other scheme", "alice", "s3cret", {std::string("Bearer ") + aliceS3cret}, false},
      {"scheme word alone", "alice", "s3cret", {"Basic"}, false},
      {"scheme and space only: empty text has no colon", "alice", "s3cret", {"Basic "}, false},
      // the scheme word ignores letter case; exactly one space follows it
      {"canonical", "alice", "s3cret", {good}, true},
      {"lower case scheme", "alice", "s3cret", {std::string("basic ") + aliceS3cret}, true},
      {"upper case scheme", "alice", "s3cret", {std::string("BASIC ") + aliceS3cret}, true},
      {"two spaces", "alice", "s3cret", {std::string("Basic  ") + aliceS3cret}, false},
      {"tab for the space", "alice", "s3cret", {std::string("Basic\t") + aliceS3cret}, false},
      {"space inside the base64", "alice", "s3cret", {"Basic YWxp Y2U6czNjcmV0"}, false},
      {"length not a multiple of four", "alice", "s3cret", {good + "Y"}, false},
      // strict standard base64
      {"padded form", "alice", "secret1", {std::string("Basic ") + aliceSecret1}, true},
      {"padding left off", "alice", "secret1", {"Basic YWxpY2U6c2VjcmV0MQ"}, false},
      {"one of two pad bytes", "alice", "secret1", {"Basic YWxpY2U6c2VjcmV0MQ="}, false},
      {"nonzero leftover bits pass", "alice", "secret1", {"Basic YWxpY2U6c2VjcmV0MR=="}, true},
      {"padding inside", "alice", "s3cret", {"Basic YQ==YWxpY2U6czNjcmV0"}, false},
      {"standard '/'", "alice", "~>?", {"Basic YWxpY2U6fj4/"}, true},
      {"URL-safe '_'", "alice", "~>?", {"Basic YWxpY2U6fj4_"}, false},
      {"standard '+'", "alice", ">>>", {"Basic YWxpY2U6Pj4+"}, true},
      {"URL-safe '-'", "alice", ">>>", {"Basic YWxpY2U6Pj4-"}, false},
      // splitting at the first colon
      {"no colon, empty password configured", "alice", "", {"Basic YWxpY2U="}, false},
      {"colons belong to the password", "alice", "a:b:c", {"Basic YWxpY2U6YTpiOmM="}, true},
      {"password only: empty user", "", "pw", {"Basic OnB3"}, true},
      {"password only: any user fails", "", "pw", {"Basic eDpwdw=="}, false},
      {"user only: empty password", "alice", "", {"Basic YWxpY2U6"}, true},
      {"user only: any password fails", "alice", "", {"Basic YWxpY2U6eA=="}, false},
      // byte-exact comparison
      {"user differs in case", "alice", "s3cret", {"Basic QWxpY2U6czNjcmV0"}, false},
      {"password differs in case", "alice", "s3cret", {"Basic YWxpY2U6UzNjcmV0"}, false},
      {"wrong password of other length", "alice", "s3cret", {"Basic YWxpY2U6d3Jvbmc="}, false},
      // only the first field counts (the request keeps the first; see the request head tests)
      {"good then bad", "alice", "s3cret", {good, "Basic eDpwdw=="}, true},
      {"bad then good", "alice", "s3cret", {"Basic eDpwdw==", good}, false},
  };
  for (const authCase& c : cases) {
    platform::Request request;
    // An empty list leaves the header unset, unlike a list holding one empty string, which sets an
    // empty value. Just the first entry is put into the request, so a row's later entries can't
    // influence the result.
    if (!c.authorization.empty()) request.setHeader("Authorization", c.authorization.front());
    EXPECT_EQ(basicAuthOK(request, c.user, c.pass), c.ok) << c.why;
  }
}

TEST(AccessCheck, ChallengeReplacesEarlierValueAndSaysOnlyUnauthorized) {
  testing_support::recordingWriter w;
  // Both names start with other values, so a handler that only added its own would leave two
  // challenges behind.
  w.headers.add("WWW-Authenticate", "Bearer");
  w.headers.add("Content-Type", "text/html");
  platform::Request request;
  testing_support::runHandler(
      [](platform::ResponseWriter& rw, platform::Request&) { return sendChallenge(rw); }, w,
      request);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.headers.get("www-authenticate"), "Basic realm=\"brightmoor\"");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "unauthorized\n");
  // A lookup by name yields one value and can't reveal a leftover duplicate, so the fields are
  // walked and counted. equalFold ignores letter case, and each match adds 1 through the
  // conversion from bool.
  int challenges = 0;
  for (std::size_t i = 0; i < w.headers.count; ++i) {
    challenges += platform::equalFold(w.headers.fields[i].name, "WWW-Authenticate");
  }
  EXPECT_EQ(challenges, 1);
}

}  // namespace
}  // namespace serve
