// The command line. The input, split at its zero bytes, is argv (argv[0] included). Every
// parse must end in Options with nothing written, or in status 0 or 2 with the usage listing;
// blanking the passwords must change nothing but the -pass values.

#include <sstream>
#include <string>
#include <vector>

#include "fuzzCheck.hpp"
#include "platform/options.hpp"

namespace {

/// The input's pieces, each NUL-terminated, and an argv over them with its closing null.
struct argumentList {
  std::vector<std::string> args;
  std::vector<char*> argv;

  explicit argumentList(std::string_view input) {
    for (;;) {
      std::size_t nul = input.find('\0');
      args.emplace_back(input.substr(0, nul));
      if (nul == std::string_view::npos) break;
      input.remove_prefix(nul + 1);
    }
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  argumentList(const argumentList&) = delete;
  int argc() const { return static_cast<int>(args.size()); }
};

bool sameExceptPass(const platform::Options& a, const platform::Options& b) {
  return a.listen == b.listen && a.root == b.root && a.dirlist == b.dirlist && a.index == b.index &&
         a.user == b.user && a.log == b.log && a.watch == b.watch;
}

/// A printable quoted text: no control bytes, between two double quotes.
void checkQuoted(std::string_view arg) {
  std::string q = platform::quoteText(arg);
  fuzz::check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a quoted text stands in double quotes");
  for (char c : q) {
    auto b = static_cast<unsigned char>(c);
    fuzz::check(b >= 0x20 && b != 0x7F, "a quoted text holds no control bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  argumentList list(input);
  std::ostringstream err;
  std::variant<platform::Options, int> parsed = platform::parseOptions(list.argc(), list.argv.data(), err);

  argumentList blanked(input);
  platform::blankPasswords(blanked.argc(), blanked.argv.data());
  for (std::size_t i = 0; i < list.args.size(); ++i) {
    fuzz::check(blanked.args[i].size() == list.args[i].size(), "blanking keeps every argument's length");
    checkQuoted(list.args[i]);
  }

  if (auto* status = std::get_if<int>(&parsed)) {
    fuzz::check(*status == 0 || *status == 2, "a refused command line exits 0 or 2");
    std::string text = err.str();
    fuzz::check(text.find("Usage of ") != std::string::npos, "a refused command line shows the usage");
    fuzz::check((*status == 0) == text.starts_with("Usage of "), "only a rejection has a message before the usage");
    return 0;
  }
  const platform::Options& options = std::get<platform::Options>(parsed);
  fuzz::check(err.str().empty(), "a successful parse writes nothing");

  // the blanked command line reads the same, with a password of x's of the same length
  std::ostringstream ignored;
  std::variant<platform::Options, int> again = platform::parseOptions(blanked.argc(), blanked.argv.data(), ignored);
  fuzz::check(std::holds_alternative<platform::Options>(again), "a blanked command line still parses");
  const platform::Options& after = std::get<platform::Options>(again);
  fuzz::check(sameExceptPass(options, after), "blanking changes nothing but the password");
  fuzz::check(after.pass == std::string(options.pass.size(), 'x'), "the password is all x's");
  return 0;
}
