// Text from outside the program (catalogue hosts, panels, the page) put into a diagnostic line
// on standard output or standard error. Such text must not be able to end the line and forge
// the next one, move the cursor of the terminal that shows the log, or flood it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan {

/// How many bytes of one outside value a diagnostic line keeps.
inline constexpr std::size_t kLogValueLimit = 200;

/// `text` as one safe piece of a log line: C0 controls, DEL and bytes that are not UTF-8 become
/// "\xNN", C1 controls, the line and paragraph separators and the bidirectional controls become
/// "\u{NNNN}", and a backslash becomes "\\" so that no escape can be forged. Text beyond the
/// first `limit` bytes is cut at a character boundary and replaced by "…(+N bytes)".
std::string log_value(std::string_view text, std::size_t limit = kLogValueLimit);

}  // namespace larkspan
