// The backup of the system proxy: the user's own values, kept in kernel/proxy-backup.json from
// the first change the program makes until a restore has put them back.
//
// The file is written before the change it guards and only when there is none yet, so it always
// holds the setting from before the first change since the last successful restore, and a crash
// at any moment leaves either the untouched setting or a complete backup of it.
// restore_system_proxy (declared with the other start-up repairs in leftovers.h) puts it back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/result.h"
#include "netguard/leftovers.h"
#include "netguard/system_proxy.h"

namespace larkspan {

/// `<data_dir>/kernel/proxy-backup.json`.
std::filesystem::path proxy_backup_path(const std::filesystem::path& data_dir);

/// The file form: compact JSON, keys in field order (platform, macos, linux, windows), no line
/// break at the end.
std::string serialize_proxy_backup(const ProxyBackup& backup);

/// Reads the file form. The top level is an object (keys in any order, unknown keys skipped,
/// `platform` required, `macos` missing is empty, `linux` and `windows` missing or null are
/// absent) or an array of the four values in field order; the inner records are objects with
/// all their keys or arrays of their values. A key given twice anywhere, a byte-order mark,
/// invalid UTF-8, trailing text, nesting deeper than the form or a file over 64 KiB is an
/// error, whose text says what and, for a syntax error, where.
Result<ProxyBackup> parse_proxy_backup(std::string_view bytes);

/// Writes the backup unless the file exists already (then success, the file untouched):
/// through a temporary file that is flushed and then moved to the name without replacing
/// anything there, and a flush of the folder. Failure: "无法记录系统代理。{}".
Status write_proxy_backup(const std::filesystem::path& data_dir, const ProxyBackup& backup);

/// The enable value a restore writes for a saved reading: 1 when it counts as on; otherwise
/// the saved value itself when it is a "0x" reading of a number (so the desktop's automatic
/// mode, 0x2, comes back as it was), else 0.
std::uint32_t restored_enable_value(std::string_view enable);

}  // namespace larkspan
