#include "support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <random>

namespace wintest {

namespace {

// One pass over the tree: deletes what it can, folders after their content. The name of the
// first entry left (with the system's error code), or empty when the tree is gone.
std::wstring remove_pass(const std::wstring& dir) {
  std::wstring left;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring p = dir + L"\\" + name;
      const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (folder) {
        const std::wstring inner = remove_pass(p);
        if (!inner.empty() && left.empty()) left = inner;
        continue;
      }
      if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      const bool gone = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? ::RemoveDirectoryW(p.c_str())
                            : ::DeleteFileW(p.c_str());
      if (!gone && left.empty()) left = p + L" (error " + std::to_wstring(::GetLastError()) + L")";
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  if (!::RemoveDirectoryW(dir.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
      ::GetLastError() != ERROR_PATH_NOT_FOUND && left.empty()) {
    left = dir + L" (error " + std::to_wstring(::GetLastError()) + L")";
  }
  return left;
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, 32, L"larkspan-test-%08x", static_cast<unsigned>(random()));
    path_ = std::filesystem::temp_directory_path() / name;
    if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
  }
  ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::wstring left;
  // A process ended a moment ago may still hold its files until the system has torn it down.
  const bool gone = eventually([&] {
    left = remove_pass(path_.wstring());
    return left.empty();
  });
  EXPECT_TRUE(gone) << "still held after 20 s, so left behind: " << utf8(left);
}

std::string utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path make_dir(const TempDir& dir, std::wstring_view name) {
  const std::filesystem::path p = dir.path() / name;
  std::filesystem::create_directories(p);
  return p;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::filesystem::path self_exe() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

std::filesystem::path copy_self(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(self_exe(), to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

std::string args_line(const std::vector<std::string>& args) {
  static const char* digits = "0123456789abcdef";
  std::string line = "args:";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ',';
    for (unsigned char c : args[i]) {
      line += digits[c >> 4];
      line += digits[c & 15];
    }
  }
  return line;
}

std::optional<std::string> line_value(std::string_view text, std::string_view key) {
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> pid_value(std::string_view text, std::string_view key) {
  const auto value = line_value(text, key);
  std::uint32_t pid = 0;
  if (!value ||
      std::from_chars(value->data(), value->data() + value->size(), pid).ec != std::errc()) {
    return std::nullopt;
  }
  return pid;
}

namespace {
std::mutex g_step_mu;
std::string g_step;
}  // namespace

void step(std::string_view what) {
  std::lock_guard lock(g_step_mu);
  g_step = what;
}

std::string current_step() {
  std::lock_guard lock(g_step_mu);
  return g_step;
}

bool runs(std::uint32_t pid) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return false;
  const bool running = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  ::CloseHandle(p);
  return running;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Listener::Listener() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = loopback(0);
  ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(s_, 4);
}

Listener::~Listener() { close(); }

void Listener::close() {
  for (SOCKET* s : {&accepted_, &client_, &s_}) {
    if (*s != INVALID_SOCKET) ::closesocket(*s);
    *s = INVALID_SOCKET;
  }
}

void Listener::connect_one() {
  client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in addr = loopback(port_);
  ::connect(client_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  accepted_ = ::accept(s_, nullptr, nullptr);
}

std::thread Listener::serve(std::size_t want, std::string answer, unsigned hold_ms) {
  return std::thread([this, want, answer, hold_ms] {
    // Waits a while only: a client that never came must not keep the test from its end.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s_, &ready);
    timeval tv{10, 0};
    if (::select(0, &ready, nullptr, nullptr, &tv) != 1) return;
    SOCKET c = ::accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    received = got;
    ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
    ::Sleep(hold_ms);
    ::closesocket(c);
  });
}

}  // namespace wintest
