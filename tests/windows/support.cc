#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace wintest {

std::string utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

TempDir::TempDir(std::wstring_view suffix) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"larkspan-wintest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + std::wstring(suffix);
  path_ = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (!std::filesystem::create_directories(path_, ec)) ADD_FAILURE() << "cannot create " << path_;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << p;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

bool runs(std::uint32_t pid) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return false;
  const bool running = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  ::CloseHandle(p);
  return running;
}

}  // namespace wintest
