#pragma once
// HTTP dates (RFC 9110 section 5.6.7): the IMF-fixdate form that the server sends and the
// three forms that it accepts.

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Room for one date in the IMF-fixdate form: it is always 29 bytes long.
using httpDateText = std::array<char, 29>;

/// `t` in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", written into `out`: a
/// view of it. Empty text when the year falls outside 0000-9999, which the form cannot hold.
std::string_view formatHTTPDate(std::time_t t, httpDateText& out);

/// formatHTTPDate into a string of its own.
std::string formatHTTPDate(std::time_t t);

/// The time that `text` names in one of the three forms of RFC 9110 section 5.6.7:
/// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and
/// asctime "Sun Nov  6 08:49:37 1994". Names are matched with their letter case; the day name
/// must be a day name but need not agree with the date. A two-digit year is taken as the latest
/// year with those digits that is at most 50 years ahead of now. Nothing when the text is in no
/// form, holds anything more, or a field is out of range (a 31st of April, hour 24, second 60).
std::optional<std::time_t> parseHTTPDate(std::string_view text);

/// The current time in the IMF-fixdate form, formatted at most once a second per thread. The
/// view stays valid until the next call on the same thread.
std::string_view httpDateNow();

}  // namespace platform
