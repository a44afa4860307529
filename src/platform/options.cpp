#include "platform/options.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {
namespace {

/// One option as defined to the parser: a text option sets `text`, a flag sets `flag`.
struct optionDef {
  std::string_view name;
  std::string_view description;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

/// The options, sorted by name in byte order as the usage listing shows them. Their defaults
/// are the initialisers of Options.
constexpr optionDef optionDefs[] = {
    {.name = "dirlist", .description = "enable directory listing", .flag = &Options::dirlist},
    {.name = "index", .description = "index file", .text = &Options::index},
    {.name = "listen", .description = "listen address", .text = &Options::listen},
    {.name = "log", .description = "access log file (optional)", .text = &Options::log},
    {.name = "pass", .description = "basic auth pass (optional)", .text = &Options::pass},
    {.name = "root", .description = "document root", .text = &Options::root},
    {.name = "user", .description = "basic auth user (optional)", .text = &Options::user},
    {.name = "watch", .description = "enable live reload", .flag = &Options::watch},
};

/// The definition named `name`, or null.
const optionDef* findOption(std::string_view name) {
  for (const optionDef& def : optionDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

/// The value of a flag's "=" text: 1 on, 0 off, -1 for anything else (the empty text too).
int parseBool(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return 1;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) return 0;
  }
  return -1;
}

/// How reading the argument list ended.
struct scanEnd {
  bool help = false;  ///< "-h" or "-help" was given
  std::string error;  ///< the rejection message; empty when no argument was rejected
};

/// The end of a scan at a rejected argument.
scanEnd rejected(std::string message) { return {false, std::move(message)}; }

/// Reads argv[1..argc) by the command-line syntax and hands over each accepted option in
/// order: takeText(def, text) with a text option's value, NUL-terminated inside argv (so it
/// can be changed in place), takeFlag(def, on) with a flag's setting. Stops at the first help
/// request or rejected argument; the options before it have been handed over.
template <typename TakeText, typename TakeFlag>
scanEnd scanArgs(int argc, char** argv, TakeText&& takeText, TakeFlag&& takeFlag) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    // the end of the options: a lone "-", anything not an option, and "--" (consumed)
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;

    // "-name", "--name", either with "=value"; the "=" never starts the name
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return rejected("bad flag syntax: " + std::string(arg));
    }
    char* value = nullptr;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = argv[i] + dashes + eq + 1;
      name = name.substr(0, eq);
    }

    const optionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return {true, ""};
      return rejected("flag provided but not defined: -" + std::string(name));
    }
    if (def->flag != nullptr) {
      // a flag takes a value only after "=", never from the next argument
      const int on = value == nullptr ? 1 : parseBool(value);
      if (on < 0) {
        return rejected("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                        ": parse error");
      }
      takeFlag(*def, on == 1);
      continue;
    }
    if (value == nullptr) {
      // whatever follows is the value, even when it looks like an option
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        return rejected("flag needs an argument: -" + std::string(name));
      }
      value = argv[++i];
    }
    takeText(*def, value);
  }
  return {};
}

/// A decoded UTF-8 sequence; `size` 0 when the bytes do not start a valid one.
struct decodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
};

/// Decodes the UTF-8 sequence at the start of `s` (not empty). Overlong forms, surrogates,
/// code points above U+10FFFF and cut-short sequences are invalid.
decodedRune decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t rune = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {};
    rune = rune << 6 | (next & 0x3F);
  }
  return {rune, size};
}

/// Code points that do not print above U+007E, inclusive ranges in ascending order: C1
/// controls, spaces other than " ", line and paragraph separators, format characters, private
/// use and noncharacters.
constexpr struct {
  char32_t first, last;
} unprintable[] = {
    {0x7F, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
};

/// Whether `rune` may stand in a quoted text as it is.
bool printable(char32_t rune) {
  if (rune < 0x20) return false;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters ending each plane
  for (const auto& range : unprintable) {
    if (rune < range.first) return true;
    if (rune <= range.last) return false;
  }
  return true;
}

/// Appends `prefix` and the lowest `digits` hexadecimal digits of `value`, in lower case.
void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += "0123456789abcdef"[(value >> shift) & 0xF];
  }
}

}  // namespace

std::variant<Options, int> parseOptions(int argc, char** argv, std::ostream& err) {
  Options options;
  const scanEnd end = scanArgs(
      argc, argv, [&](const optionDef& def, char* text) { options.*def.text = text; },
      [&](const optionDef& def, bool on) { options.*def.flag = on; });
  if (!end.help && end.error.empty()) return options;

  // both ways out print the usage; only a rejection has a message before it
  if (!end.error.empty()) err << end.error << '\n';
  writeUsage(err, argc > 0 && argv[0] != nullptr ? argv[0] : "");
  return end.help ? 0 : 2;
}

void blankPasswords(int argc, char** argv) {
  (void)scanArgs(
      argc, argv,
      [](const optionDef& def, char* text) {
        if (def.text == &Options::pass) std::memset(text, 'x', std::strlen(text));
      },
      [](const optionDef&, bool) {});
}

void writeUsage(std::ostream& out, std::string_view program) {
  const Options defaults;
  out << "Usage of " << program << ":\n";
  for (const optionDef& def : optionDefs) {
    out << "  -" << def.name << (def.text != nullptr ? " string" : "") << "\n    \t"
        << def.description;
    // only defaults that differ from the zero value are shown
    if (def.text != nullptr && !(defaults.*def.text).empty()) {
      out << " (default " << quoteText(defaults.*def.text) << ")";
    }
    if (def.flag != nullptr && defaults.*def.flag) out << " (default true)";
    out << '\n';
  }
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const decodedRune d = decodeRune(text);
    if (d.size == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = d.rune;
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(rune)) {
          out += text.substr(0, d.size);
        } else if (rune < 0x20 || rune == 0x7F) {
          appendHex(out, "\\x", rune, 2);
        } else if (rune < 0x10000) {
          appendHex(out, "\\u", rune, 4);
        } else {
          appendHex(out, "\\U", rune, 8);
        }
    }
    text.remove_prefix(d.size);
  }
  return out + "\"";
}

}  // namespace platform
