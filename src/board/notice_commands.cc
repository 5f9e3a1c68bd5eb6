// The three commands that change the notice state: dismiss ("知道了"), snooze ("稍后再说") and
// the note that a postponed notice popped up again.
#include <mutex>

#include "board/commands.h"
#include "board/notice_file.h"

namespace larkspan {
namespace {

// The dispatcher runs these on the main thread one at a time; the lock keeps a read-change-
// write cycle whole should any caller run them elsewhere.
std::mutex& state_mutex() {
  static std::mutex mu;
  return mu;
}

Result<std::string> resolved_null(const Status& saved) {
  if (!saved) return error(saved.error());
  return std::string("null");
}

// Reads the state for a change, applies it and saves the result (also when nothing changed).
template <class Change>
Result<std::string> change_notice_state(AppState& state, Change change) {
  std::lock_guard lock(state_mutex());
  auto notices = load_notice_state_for_change(state.data_dir);
  if (!notices) return error(notices.error());
  change(*notices);
  return resolved_null(save_notice_state(state.data_dir, *notices));
}

constexpr const char* kBadDay = "日期无效。";

}  // namespace

Result<std::string> cmd_dismiss_notice(App&, AppState& state, const Args& args) {
  return change_notice_state(state, [&](NoticeStateFile& s) { apply_dismiss(s, args.integer(0)); });
}

Result<std::string> cmd_snooze_notice(App&, AppState& state, const Args& args) {
  const std::string& day = args.text(1);
  if (!is_day_text(day)) return error(kBadDay);
  return change_notice_state(state,
                             [&](NoticeStateFile& s) { apply_snooze(s, args.integer(0), day); });
}

Result<std::string> cmd_note_notice_replay(App&, AppState& state, const Args& args) {
  const std::string& day = args.text(1);
  if (!is_day_text(day)) return error(kBadDay);
  std::lock_guard lock(state_mutex());
  // Only a snooze read from the file can change, so a file that does not read is left alone.
  NoticeStateFile notices = load_notice_state(state.data_dir);
  if (!apply_replay(notices, args.integer(0), day)) return std::string("null");
  return resolved_null(save_notice_state(state.data_dir, notices));
}

}  // namespace larkspan
