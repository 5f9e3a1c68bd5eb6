// The local notice state: the notices the user dismissed for good and, for one local day, the
// notices the user postponed with how often they popped up. This is the text form of
// notice-state.json and the rules of the three commands that change it; reading and writing
// the file is the board's (src/board/notice_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_util.h"
#include "client/result.h"

namespace larkspan {

/// One postponement.
struct NoticeSnoozeFile {
  std::int64_t id = 0;
  /// "dddd-dd-dd", the user's local date.
  std::string day;
  /// 1 = postponed that day; 2 = shown again after that (no further pop-up that day).
  std::uint32_t count = 0;

  bool operator==(const NoticeSnoozeFile&) const = default;
};

/// The whole state, in the order of the file's members.
struct NoticeStateFile {
  std::uint32_t v = 1;
  /// Oldest first.
  std::vector<std::int64_t> dismissed;
  /// In insertion order.
  std::vector<NoticeSnoozeFile> snoozes;

  bool operator==(const NoticeStateFile&) const = default;
};

/// The most dismissed ids a dismiss keeps (the newest).
inline constexpr std::size_t kMaxDismissed = 400;

/// Exactly 10 bytes: four ASCII digits, "-", two digits, "-", two digits. No calendar check.
bool is_day_text(std::string_view text);

/// Why a file's text is not a state this program may replace.
struct NoticeStateProblem {
  enum class Kind {
    /// Not JSON, or not of the state's shape.
    Damaged,
    /// Of the state's shape, with a `v` other than 1 (another version's file).
    OtherVersion,
  };
  Kind kind = Kind::Damaged;
  std::uint32_t v = 0;
};

/// Reads the file's text: an object {v, dismissed?, snoozes?} (other members skipped, a
/// repeated member refused) or an array [v, dismissed?, snoozes?]; each snooze an object
/// {id, day, count} or an array [id, day, count]. Snoozes whose day is not a day text are
/// dropped; `dismissed` stays as stored.
Result<NoticeStateFile, NoticeStateProblem> parse_notice_state(std::string_view text);

/// The file's text: pretty JSON with two spaces, members v (always 1), dismissed, snoozes.
std::string serialize_notice_state(const NoticeStateFile& state);

/// The snoozes as the file and the notice board write them: [{id, day, count}, …].
Json notice_snoozes_json(const std::vector<NoticeSnoozeFile>& snoozes);

/// "知道了": the id is added once, its snoozes of every day go, and only the newest 400
/// dismissed ids stay.
void apply_dismiss(NoticeStateFile& state, std::int64_t id);

/// "稍后再说" on `day` (a day text): nothing for a dismissed id; otherwise snoozes of other
/// days go and the id's snooze of the day counts up (saturating), or starts at 1.
void apply_snooze(NoticeStateFile& state, std::int64_t id, std::string_view day);

/// A postponed notice shown again: its snooze of `day` goes from 1 to 2. False when nothing
/// changed (no such snooze, or a count other than 1).
bool apply_replay(NoticeStateFile& state, std::int64_t id, std::string_view day);

}  // namespace larkspan
