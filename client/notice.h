// The panel's notices as the notice board shows them: the parse of one page of
// /user/notice/fetch, the HTML of a notice turned into plain text with a one-line summary, the
// collection of the pages into one board, and the choice of the banner and pop-up notices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/errors.h"
#include "client/json_util.h"
#include "client/notice_state.h"
#include "client/result.h"

namespace larkspan {

/// One notice of the panel.
struct NoticeItem {
  std::int64_t id = 0;
  /// Trimmed; empty when the panel sent none.
  std::string title;
  /// The collapsed body cut to 48 characters, with "…" when it was longer.
  std::string summary;
  /// Plain text of the panel's HTML, lines separated by "\n".
  std::string body;
  /// Trimmed, non-empty, in the panel's order.
  std::vector<std::string> tags;
  /// Unix seconds; 0 when missing or unreadable.
  std::int64_t created_at = 0;

  bool operator==(const NoticeItem&) const = default;
};

/// One page of the panel's notice list.
struct NoticePage {
  bool has_total = false;
  std::int64_t total = 0;
  /// In the panel's order; hidden, malformed and id-less entries left out.
  std::vector<NoticeItem> items;
};

/// Reads one page: the envelope as parse_envelope checks it, then the list ("data", or the
/// "data" of a "data" object; else "响应没有公告列表") and the total ("total", else the "total"
/// of the "data" object).
Result<NoticePage, ApiError> parse_notices(std::uint16_t status, std::string_view body);

/// The plain text of a notice's HTML: tags dropped (block tags become line breaks, "script" and
/// "style" go with their content), then entities decoded, so a decoded "<" is text and never a
/// tag; lines collapsed, runs of empty lines kept as one, empty lines at both ends dropped.
std::string html_to_text(std::string_view content);

/// The text split at "," and "，", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_tags(std::string_view text);

/// The body collapsed to one line and cut to 48 characters, with "…" when it was longer.
std::string notice_summary(std::string_view body);

/// The board as its pages arrive: the first notice of each id is kept, in the panel's order.
class NoticeBoard {
 public:
  /// The most pages one board asks for.
  static constexpr int kMaxPages = 20;
  /// The most the board collects, counted as its texts plus a fixed share for each notice:
  /// once it holds this much, the rest of the page is left out and no further page is asked,
  /// so the board stays near what one panel reply may carry however the panel fills its pages.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kBytesPerNotice = 64;

  /// Adds the page that was asked as page `n` (1 for the first); false when no further page
  /// is to be asked: the page held fewer than 5 entries (repeats counted), the known total is
  /// reached (a negative total counts as reached), `n` was the last page or the board is full.
  /// The entries count as the page held them, before repeats and the size bound.
  bool add_page(int n, NoticePage page);

  const std::vector<NoticeItem>& items() const { return items_; }
  std::vector<NoticeItem> take_items() { return std::move(items_); }

 private:
  std::vector<NoticeItem> items_;
  std::unordered_set<std::int64_t> ids_;
  std::size_t bytes_ = 0;
  bool has_total_ = false;
  std::int64_t total_ = 0;
};

/// The id of the notice that LARKSPAN_NOTICE_POPUP adds.
inline constexpr std::int64_t kLocalTestNoticeId = -9001;

/// The local test notice, a pop-up candidate dated 2100-01-01.
NoticeItem local_test_notice();

/// The first notice that is not dismissed.
std::optional<std::int64_t> pick_banner_id(const std::vector<NoticeItem>& items,
                                           const std::vector<std::int64_t>& dismissed);

/// The notice to pop up: of the notices that are not dismissed and carry a tag containing
/// "弹窗", the newest (then the greatest id, then the first); none when that one is hidden in
/// this run of the page or was shown twice `today`. No other candidate takes its place.
std::optional<std::int64_t> pick_modal_id(const std::vector<NoticeItem>& items,
                                          const NoticeStateFile& state, std::string_view today,
                                          const std::vector<std::int64_t>& session_hidden);

/// The reply of load_notices: {ok, items, dismissed, snoozes, bannerId, modalId}.
Json notice_board_json(const std::vector<NoticeItem>& items, const NoticeStateFile& state,
                       std::optional<std::int64_t> banner_id, std::optional<std::int64_t> modal_id);

/// The reply of a board that could not be built: ok false, empty lists, null ids.
Json notice_board_failure_json();

}  // namespace larkspan
