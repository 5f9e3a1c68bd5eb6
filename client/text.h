// Text helpers shared by every layer: Unicode-aware trimming and word splitting, UTF-8 checks,
// the percent-encoder of queries and paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

/// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// Removes leading and trailing Unicode white space. Invalid UTF-8 bytes are never white space.
std::string_view trim(std::string_view s);
std::string trim_copy(std::string_view s);

/// True when the text is empty after trimming.
bool is_blank(std::string_view s);

/// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string> split_words(std::string_view s);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

/// Number of code points of well-formed UTF-8 text (each invalid byte counts as one).
std::size_t count_code_points(std::string_view s);

/// The text with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

/// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);

/// The byte length of the white-space code point that starts at s[i], or 0 when none does.
std::size_t unicode_space_at(std::string_view s, std::size_t i);

/// The text with every Unicode white-space character removed.
std::string remove_unicode_space(std::string_view s);

/// Cuts the text to its first n code points.
std::string first_code_points(std::string_view s, std::size_t n);

/// Percent-encodes every byte except A–Z, a–z, 0–9, "-", ".", "_" and "~" (upper-case hex).
std::string url_encode(std::string_view text);

}  // namespace larkspan
