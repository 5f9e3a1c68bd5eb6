#include "app/files.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "client/json_util.h"

namespace larkspan {
namespace {

// One lock per target path: two writers of one file share its temporary name, so they must
// not interleave.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  auto& weak = registry[path];
  auto strong = weak.lock();
  if (!strong) {
    strong = std::make_shared<std::mutex>();
    weak = strong;
  }
  return strong;
}

}  // namespace

AtomicWrite write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                              platform::FileAccess access) {
  const auto target_lock = lock_for(path);
  std::lock_guard lock(*target_lock);
  platform::Env& env = platform::env();
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (Status st = env.write_and_flush(tmp, bytes, access); !st) return st;
  if (Status st = env.replace_file(tmp, path); !st) return st;
  // The rename is durable only once the directory entry is on the disk as well.
  AtomicWrite done;
  if (Status st = env.flush_dir(path.parent_path()); !st) done.unflushed = st.error();
  return done;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // A file stream takes the path in the system's own form (UTF-16 on Windows), so a folder
  // with non-ASCII characters in its name opens on every system.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return error(platform::error_text(errno));
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return error(platform::error_text(errno));
  return out;
}

Status remove_if_exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return error(ec.message());
  return {};
}

Status create_dirs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Outermost first. Each folder is narrowed right after it is made, before anything is put
  // in it; a folder that another writer made meanwhile is left as it is.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec)) {
      if (ec) return error(ec.message());
      continue;
    }
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return error(ec.message());
  }
  if (!fs::is_directory(dir, ec))
    return error(std::make_error_code(std::errc::file_exists).message());
  return {};
}

std::string serialize_ok_reply(OkReply reply) {
  Json j;
  j["ok"] = reply.ok;
  j["message"] = std::move(reply.message);
  return dump_compact(j);
}

}  // namespace larkspan
