// session.json: the saved login, read once at start and rewritten whenever the session changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/files.h"
#include "app/state.h"
#include "client/result.h"

namespace larkspan {

/// The session of a usable file: valid, v == 1, auth_data not empty (untrimmed) and an api_base
/// that normalises. api_base is kept exactly as stored. None when the file is not usable.
std::optional<Session> parse_session_file(std::string_view text);

/// The file's bytes for a session: pretty JSON, keys in their fixed order.
std::string serialize_session_file(const Session& s);

/// Writes session.json (owner-only), creating the data directory first. A replaced file whose
/// folder could not be flushed counts as saved (see AtomicWrite).
AtomicWrite save_session(const std::filesystem::path& data_dir, const Session& s);

/// Deletes session.json and subscribe-cache.yaml; tries both and reports the first failure.
Status clear_session_files(const std::filesystem::path& data_dir);

/// The start-up restore: an unreadable file is kept and gives no session; a file that was read
/// but is not usable is deleted.
std::optional<Session> restore_session(const std::filesystem::path& data_dir);

}  // namespace larkspan
