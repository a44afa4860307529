#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/options.hpp"

namespace platform {
namespace {

/// The whole listing for the program path "fernvale", byte for byte.
const std::string usage =
    "Usage of fernvale:\n"
    "  -dirlist\n"
    "    \tenable directory listing (default true)\n"
    "  -index string\n"
    "    \tindex file (default \"index.html\")\n"
    "  -listen string\n"
    "    \tlisten address (default \"0.0.0.0:8090\")\n"
    "  -log string\n"
    "    \taccess log file (optional)\n"
    "  -pass string\n"
    "    \tbasic auth pass (optional)\n"
    "  -root string\n"
    "    \tdocument root\n"
    "  -user string\n"
    "    \tbasic auth user (optional)\n"
    "  -watch\n"
    "    \tenable live reload (default true)\n";

/// A mutable argument vector, "fernvale" first, as main receives it.
struct argList {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  explicit argList(std::vector<std::string> args) : texts{"fernvale"} {
    texts.insert(texts.end(), args.begin(), args.end());
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

/// All fields on one line, so a mismatch shows which field differs.
std::string show(const Options& o) {
  std::ostringstream out;
  out << "listen=" << o.listen << " root=" << o.root << " dirlist=" << o.dirlist
      << " index=" << o.index << " user=" << o.user << " pass=" << o.pass << " log=" << o.log
      << " watch=" << o.watch;
  return out.str();
}

/// Joins the arguments for a failure message.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]";
  return out;
}

TEST(Options, AcceptedArgumentLists) {
  struct {
    std::vector<std::string> args;
    std::function<void(Options&)> expect;  // changes from the defaults
  } cases[] = {
      {{}, [](Options&) {}},
      {{"-watch=false"}, [](Options& o) { o.watch = false; }},
      // a flag never takes the next argument: "false" is an operand and stops parsing
      {{"-watch", "false", "-listen=:1"}, [](Options&) {}},
      {{"-dirlist=0"}, [](Options& o) { o.dirlist = false; }},
      // two dashes are the same option; every spelling of both values
      {{"--watch=F", "-dirlist=FALSE"}, [](Options& o) { o.watch = o.dirlist = false; }},
      {{"-watch=0", "-watch=T", "-dirlist=f", "--dirlist=True"}, [](Options&) {}},
      {{"-watch=False", "-dirlist=t", "-watch=1", "-dirlist=TRUE", "-dirlist=0", "-dirlist"},
       [](Options&) {}},  // a flag given alone turns it back on
      {{"-watch=true", "-dirlist=false"}, [](Options& o) { o.dirlist = false; }},
      {{"--listen", "127.0.0.1:1", "-root", "/srv", "-index", "home.htm", "-user=u", "-pass=p",
        "-log", "access.log"},
       [](Options& o) {
         o.listen = "127.0.0.1:1", o.root = "/srv", o.index = "home.htm";
         o.user = "u", o.pass = "p", o.log = "access.log";
       }},
      // a text option takes the next argument whatever it looks like
      {{"-user", "-pass"}, [](Options& o) { o.user = "-pass"; }},
      {{"-user", "-h", "-pass", "--"}, [](Options& o) { o.user = "-h", o.pass = "--"; }},
      {{"-root", ""}, [](Options&) {}},
      // empty "=" values are kept; further "=" belong to the value
      {{"-index="}, [](Options& o) { o.index = ""; }},
      {{"-listen="}, [](Options& o) { o.listen = ""; }},
      {{"-log=a=b="}, [](Options& o) { o.log = "a=b="; }},
      {{"-root", " a b "}, [](Options& o) { o.root = " a b "; }},
      // the last value wins
      {{"-root", "a", "-root=b", "--root", "c"}, [](Options& o) { o.root = "c"; }},
      // "--" is consumed and ends the options; "-" and operands end them too
      {{"-root=a", "--", "-port=1", "-h"}, [](Options& o) { o.root = "a"; }},
      {{"-", "-port=1"}, [](Options&) {}},
      {{"site", "-root=a"}, [](Options&) {}},
      {{"-root", "/srv", "site", "-port=1"}, [](Options& o) { o.root = "/srv"; }},
  };
  for (auto& c : cases) {
    argList args(c.args);
    std::ostringstream err;
    auto result = parseOptions(args.argc(), args.argv(), err);
    Options expected;
    c.expect(expected);
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << joined(c.args);
    EXPECT_EQ(show(std::get<Options>(result)), show(expected)) << joined(c.args);
    EXPECT_EQ(err.str(), "") << joined(c.args);
  }
}

TEST(Options, RejectedAndHelpArgumentLists) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the usage listing; empty for none
  } cases[] = {
      {{"-port=1"}, 2, "flag provided but not defined: -port"},
      {{"-port"}, 2, "flag provided but not defined: -port"},
      {{"--Root", "x"}, 2, "flag provided but not defined: -Root"},  // names are case-sensitive
      {{"-root"}, 2, "flag needs an argument: -root"},
      {{"-index=x", "--pass"}, 2, "flag needs an argument: -pass"},
      {{"-watch=yes"}, 2, "invalid boolean value \"yes\" for -watch: parse error"},
      {{"-watch="}, 2, "invalid boolean value \"\" for -watch: parse error"},
      {{"--dirlist=tRUE"}, 2, "invalid boolean value \"tRUE\" for -dirlist: parse error"},
      // the value is quoted with escapes
      {{"-watch=\"a\\\tb\n\xff"},
       2,
       "invalid boolean value \"\\\"a\\\\\\tb\\n\\xff\" for -watch: parse error"},
      {{"---watch"}, 2, "bad flag syntax: ---watch"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      // the flag leaves "-x" alone, so it is read as an option
      {{"-watch", "-x"}, 2, "flag provided but not defined: -x"},
      // the first rejection ends parsing, before a later help request
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
      // help with one or two dashes and any value; later arguments are not looked at
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=x"}, 0, ""},
      {{"--h="}, 0, ""},
      {{"-root", "x", "-h", "-port=1"}, 0, ""},
  };
  for (auto& c : cases) {
    argList args(c.args);
    std::ostringstream err;
    auto result = parseOptions(args.argc(), args.argv(), err);
    ASSERT_TRUE(std::holds_alternative<int>(result)) << joined(c.args);
    EXPECT_EQ(std::get<int>(result), c.status) << joined(c.args);
    EXPECT_EQ(err.str(), (c.message.empty() ? "" : c.message + "\n") + usage) << joined(c.args);
  }
}

TEST(Options, UsageNamesTheProgramAsInvoked) {
  std::string program = "./build/fernvale";
  char* argv[] = {program.data(), const_cast<char*>("-help"), nullptr};
  std::ostringstream err;
  EXPECT_EQ(std::get<int>(parseOptions(2, argv, err)), 0);
  EXPECT_EQ(err.str(), "Usage of ./build/fernvale:" + usage.substr(usage.find('\n')));
}

TEST(Options, EmptyArgumentVectorGivesDefaults) {
  char* argv[] = {nullptr};
  std::ostringstream err;
  auto result = parseOptions(0, argv, err);
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  EXPECT_EQ(show(std::get<Options>(result)), show(Options{}));
  blankPasswords(0, argv);  // nothing to blank, nothing touched
}

TEST(Options, BlankPasswordsOverwritesEveryPassValue) {
  argList args({"-pass=", "-pass=secret", "-user", "-pass", "--pass", "hunter2", "-root=/pass",
                "--", "-pass=after"});
  std::ostringstream err;
  auto result = parseOptions(args.argc(), args.argv(), err);
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  blankPasswords(args.argc(), args.argv());

  // the parsed copy keeps the last password
  EXPECT_EQ(std::get<Options>(result).pass, "hunter2");
  const std::vector<std::string> expected = {
      "fernvale",
      "-pass=",        // empty value: nothing to blank
      "-pass=xxxxxx",  // "=" form: the value only
      "-user",
      "-pass",  // the value of -user, not an option
      "--pass",
      "xxxxxxx",  // separate form: the whole next argument
      "-root=/pass",  "--",
      "-pass=after",  // behind "--": not an option, left alone
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::string(args.pointers[i]), expected[i]) << i;
  }
}

TEST(Options, QuoteText) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},                           // quote and backslash
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},          // named escapes
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},  // other controls
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\\u0085\""},  // C1 control
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                                   // no-break space
      {"\xe2\x80\x8b\xef\xbb\xbf", "\"\\u200b\\ufeff\""},  // format characters
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},             // private use, plane 15
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},             // noncharacter
      {"\xff\xfe", "\"\\xff\\xfe\""},                      // bytes that are no UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                      // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},    // above U+10FFFF
      {"\xe2\x82", "\"\\xe2\\x82\""},                      // cut short
      {"\xe2\x82x", "\"\\xe2\\x82x\""},                    // broken by an ASCII byte
  };
  for (auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform
