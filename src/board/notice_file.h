// notice-state.json in the data directory: the notices the user dismissed and postponed
// (client/notice_state.h has its text form and rules). It outlives logout.
#pragma once

#include <filesystem>

#include "client/notice_state.h"
#include "client/result.h"

namespace larkspan {

/// The file's name in the data directory.
inline constexpr const char* kNoticeStateFile = "notice-state.json";

/// The state for showing it: a missing, unreadable, damaged or oversized file, or one of
/// another version, reads as the empty state.
NoticeStateFile load_notice_state(const std::filesystem::path& dir);

/// The state for changing it. A missing file is the empty state. A file that cannot be read
/// (no access) or that another version wrote is refused with a text, so a change never replaces
/// it by an empty state; a damaged or oversized file is moved aside (to
/// notice-state.json.damaged) and the empty state returned.
Result<NoticeStateFile> load_notice_state_for_change(const std::filesystem::path& dir);

/// Creates the directory and replaces the file atomically with the state (written as v 1).
Status save_notice_state(const std::filesystem::path& dir, const NoticeStateFile& state);

}  // namespace larkspan
