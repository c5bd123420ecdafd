#include "line/web/request_text.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "link/frames.h"

namespace line::web {
namespace {

// Gives -1 for anything but a hex digit, which is how Decoded tells an escape from a stray %.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with %XX as the byte it names and, in a query, + as a space.
std::string Decoded(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plusIsSpace && text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%2541" becomes
      // "%41" and not "A".
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Reads `width` digits at `at` as a number no greater than `most`.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t width, int most) {
  // `at` must not be past the end, or this unsigned subtraction would wrap round.
  if (text.size() - at < width) return std::nullopt;
  int value = 0;
  for (std::size_t end = at + width; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

// Whether `text` at `at` goes on with `c`, which is then passed.
bool Next(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

int DaysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool TimeText(std::string_view text) {
  if (text.empty()) return true;
  std::size_t at = 0;
  const auto year = Digits(text, at, 4, 9999);
  if (!year || *year == 0 || !Next(text, at, '-')) return false;
  const auto month = Digits(text, at, 2, 12);
  // Month 0 has to be refused before DaysIn, which indexes its table with month - 1.
  if (!month || *month == 0 || !Next(text, at, '-')) return false;
  const auto day = Digits(text, at, 2, DaysIn(*year, *month));
  if (!day || *day == 0) return false;
  if (at == text.size()) return true;
  if (!Next(text, at, 'T') && !Next(text, at, ' ')) return false;
  if (!Digits(text, at, 2, 23) || !Next(text, at, ':') || !Digits(text, at, 2, 59)) return false;
  if (Next(text, at, ':')) {
    if (!Digits(text, at, 2, 59)) return false;
    if (Next(text, at, '.')) {
      // One to six fraction digits are taken; a seventh stays unread, and the checks for the
      // text's end then refuse it.
      const std::size_t first = at;
      while (at < text.size() && at - first < 6 && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == first) return false;
    }
  }
  if (Next(text, at, 'Z')) return at == text.size();
  if (Next(text, at, '+') || Next(text, at, '-')) {
    if (!Digits(text, at, 2, 14)) return false;
    // The minutes of an offset need their colon: "+01" and "+01:30" pass, "+0130" does not.
    if (Next(text, at, ':') && !Digits(text, at, 2, 59)) return false;
  }
  return at == text.size();
}

bool Utf8Text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The continuation bytes a lead byte needs, and the least value it
    // may encode (longer forms of a shorter one are not UTF-8).
    std::size_t more = 0;
    char32_t value = lead, least = 0;
    if (lead < 0x80) {
    } else if (lead >= 0xC2 && lead < 0xE0) {
      more = 1, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      more = 2, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      more = 3, value = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused here, before the loop could read
    // beyond it.
    if (text.size() - at - 1 < more) return false;
    for (std::size_t i = 1; i <= more; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      value = (value << 6) | (next & 0x3F);
    }
    // Surrogates, D800 to DFFF, are not characters of their own and have no UTF-8 form.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    // The database refuses a zero byte in a text.
    if (value == 0) return false;
    at += more + 1;
  }
  return true;
}

std::string ClippedText(std::string text, std::size_t bound) {
  std::size_t characters = 0, cut = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A continuation byte is inside the character before it.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == bound - 1) cut = at;
    if (++characters > bound) {
      text.resize(cut);
      return text + "\u2026";
    }
  }
  return text;
}

QueryParams ParseQuery(std::string_view query) {
  QueryParams params;
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (!pair.empty()) {
      // Split before decoding, so an escaped & or = stays part of its name or value. Only the
      // first = separates: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
      params[Decoded(pair.substr(0, equals), true)] =
          equals == std::string_view::npos ? std::string() : Decoded(pair.substr(equals + 1), true);
    }
    at = end + 1;
  }
  return params;
}

std::string UrlEncoded(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    // The character tests are undefined for a negative char, hence the unsigned byte.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += c;
    } else {
      encoded += '%' + devlink::HexField(byte, 2);
    }
  }
  return encoded;
}

std::vector<std::string> CookieValues(std::string_view cookies, std::string_view name) {
  std::vector<std::string> values;
  for (std::size_t at = 0; at < cookies.size();) {
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    std::string_view cookie = cookies.substr(at, end - at);
    cookie.remove_prefix(std::min(cookie.find_first_not_of(' '), cookie.size()));
    // The = must follow the name directly, so looking for "id" does not match "id2=x". The size
    // test comes first to keep that index in range.
    if (cookie.size() > name.size() && cookie.starts_with(name) && cookie[name.size()] == '=') {
      values.push_back(Decoded(cookie.substr(name.size() + 1), false));
    }
    at = end + 1;
  }
  return values;
}

std::string HostHeaderName(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  // A ] after the last colon means the colon belongs to an IPv6 address: "[::1]" has no port and
  // is kept whole.
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return Lower(host);
  }
  return Lower(host.substr(0, colon));
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Differences are gathered without leaving the loop early. Unequal lengths count from the start,
  // since the loop covers only `a` and would miss a longer `b` that begins with it.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return differ == 0;
}

base::Result<ListenAt> ListenText(std::string_view text) {
  const base::Error refused{base::ErrorKind::bad_value, "an address and a port: 127.0.0.1:8040"};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused;
  std::string_view host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), error);
  const std::string_view digits = text.substr(colon + 1);
  if (error || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return refused;
  }
  const unsigned long port = std::stoul(std::string(digits));
  if (port > 65535) return refused;
  return ListenAt{address, static_cast<unsigned short>(port)};
}

base::Result<std::string> TokenText(std::string_view file) {
  std::string token(file.substr(0, file.find('\n')));
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  if (token.size() < 16) {
    return base::Error{base::ErrorKind::bad_value,
                       "no token of 16 characters or more on its first line"};
  }
  return token;
}

}  // namespace line::web
