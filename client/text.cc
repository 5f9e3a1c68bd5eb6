#include "client/text.h"

#include <cstdint>

namespace larkspan {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an ill-formed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    const std::size_t n = decode(s, start, &c);
    if (n == 0 || !is_unicode_space(c)) break;
    start += n;
  }
  // Walk back from the end one code point at a time. A lead byte never lies inside a
  // well-formed sequence, so decoding at the last lead byte reads what a forward walk would;
  // stray continuation bytes are invalid text and end the walk.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    char32_t c;
    const std::size_t n = decode(s, lead, &c);
    if (n == 0 || lead + n != end || !is_unicode_space(c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string trim_copy(std::string_view s) { return std::string(trim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode(s, i, &c);
    const bool space = n != 0 && is_unicode_space(c);
    if (n == 0) n = 1;
    if (space) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, n));
    }
    i += n;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode(s, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t c;
    const std::size_t n = decode(s, i, &c);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  char32_t c;
  const std::size_t n = decode(s, i, &c);
  return n != 0 && is_unicode_space(c) ? n : 0;
}

std::string remove_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = unicode_space_at(s, i)) {
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode(s, i, &c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t c;
    const std::size_t len = decode(s, i, &c);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

std::string url_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace larkspan
