// Small helpers that several commands share: the atomic writer of the state files, reading and
// deleting files, the one date-and-time text, and the smallest command reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/result.h"
#include "client/time_text.h"
#include "platform/env.h"

namespace larkspan {

/// The outcome of write_file_atomic: a Status that fails only when the target was not replaced.
/// Once the rename is done the target holds the new content, so a failure to flush the
/// directory afterwards is no failure of the write; its text is kept in `unflushed` for a
/// caller that wants to warn that the change may not survive a crash.
struct [[nodiscard]] AtomicWrite : Status {
  AtomicWrite(Status st = {}) : Status(std::move(st)) {}
  std::string unflushed;
};

/// Replaces `path` with `bytes` so that a reader, or a crash, sees the old or the new content,
/// never a mix: writes `<path>.tmp`, flushes it, renames it over the target and flushes the
/// directory. Writers of one target are serialised. The directory must exist.
AtomicWrite write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                              platform::FileAccess access = platform::FileAccess::Default);

/// The whole file, or the system's text of the failure.
Result<std::string> read_file(const std::filesystem::path& path);

/// Deletes one file; a missing file is success.
Status remove_if_exists(const std::filesystem::path& path);

/// Creates the directory with all missing parents, each readable by the owner only (0700):
/// they hold the user's session and subscription. Folders that exist keep their mode. Fails
/// when something that is not a folder is in the way.
Status create_dirs(const std::filesystem::path& dir);

/// The reply {ok, message} of simple commands.
struct OkReply {
  bool ok = false;
  std::string message;
};

/// `{"ok":…,"message":"…"}`, compact, non-ASCII unescaped.
std::string serialize_ok_reply(OkReply reply);

}  // namespace larkspan
