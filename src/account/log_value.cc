#include "account/log_value.h"

#include <cstdio>

#include "client/text.h"

namespace larkspan {
namespace {

// The length of the UTF-8 sequence that the lead byte announces, or 0 for a byte that cannot
// start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t decode(std::string_view seq) {
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(seq[0]) & kLeadMask[seq.size()];
  for (std::size_t i = 1; i < seq.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  }
  return cp;
}

// Code points that steer a terminal or a viewer rather than show as text.
bool is_steering(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string log_value(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = byte < 0x80 ? 1 : sequence_length(byte);
    if (len > 1 && (i + len > text.size() || !is_valid_utf8(text.substr(i, len)))) len = 0;
    if (i + (len == 0 ? 1 : len) > limit) break;
    if (len == 0 || byte < 0x20 || byte == 0x7F) {
      append_hex(out, "\\x%02X", byte);
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    if (byte == '\\') {
      out += "\\\\";
    } else if (len > 1 && is_steering(decode(seq))) {
      append_hex(out, "\\u{%04X}", static_cast<unsigned>(decode(seq)));
    } else {
      out += seq;
    }
    i += len;
  }
  if (i < text.size()) out += "…(+" + std::to_string(text.size() - i) + " bytes)";
  return out;
}

}  // namespace larkspan
