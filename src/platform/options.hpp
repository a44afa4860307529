#pragma once
// The command line: the options record, its parser and the usage listing.

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

/// The parsed command line. Fields are in the order the options are defined; the initialisers
/// are the defaults the parser starts from and the usage listing shows.
struct Options {
  std::string listen = "0.0.0.0:8090";  ///< -listen: listen address
  std::string root;                     ///< -root: document root (empty: resolved by start-up)
  bool dirlist = true;                  ///< -dirlist: enable directory listing
  std::string index = "index.html";     ///< -index: index file
  std::string user;                     ///< -user: basic auth user (optional)
  std::string pass;                     ///< -pass: basic auth pass (optional)
  std::string log;                      ///< -log: access log file (optional)
  bool watch = true;                    ///< -watch: enable live reload
};

/// Reads argv[1..argc) into Options. One or two dashes introduce an option; a value is attached
/// with "=" or, for a text option only, taken from the next argument whatever it looks like.
/// Parsing stops quietly at "--" (consumed), at an argument shorter than two bytes, or at one
/// not starting with "-"; the rest is ignored. The last of repeated options wins.
/// Gives the Options, or an exit status: 0 after "-h"/"-help" (any dashes, any value) with the
/// usage listing written to `err`; 2 for a rejected argument, with the message, a line feed and
/// the usage listing written to `err`. Nothing is written on success.
std::variant<Options, int> parseOptions(int argc, char** argv, std::ostream& err);

/// Overwrites in place, with 'x', every byte of every -pass value in argv, reading argv by the
/// same rules as parseOptions; each argument keeps its length ("-pass=ab" becomes "-pass=xx").
/// Options after a rejected argument are left alone. Meant to run after a successful parse, so
/// the password does not stay readable in the process list.
void blankPasswords(int argc, char** argv);

/// Writes the usage listing: "Usage of <program>:" and two lines per option, sorted by name.
void writeUsage(std::ostream& out, std::string_view program);

/// `text` in double quotes with backslash escapes, for messages: \" \\ \a \b \f \n \r \t \v,
/// \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN
/// for code points that do not print (format characters, spaces other than " ", private
/// use, line and paragraph separators, noncharacters). Printable UTF-8 is kept as it is.
std::string quoteText(std::string_view text);

}  // namespace platform
