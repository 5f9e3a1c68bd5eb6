// The Windows backend. It uses the Win32 API and the standard library only, so that the
// MinGW-w64 cross compiler builds it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h comes before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/win_args.h"

namespace platform {
namespace {

using larkspan::error;

// A kernel object handle, closed when it goes out of scope. INVALID_HANDLE_VALUE, which
// CreateFileW gives for a failure, is held as no handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() { (void)close(); }
  /// Closes the handle now; false when the system reports a failure.
  bool close() {
    const bool ok = h_ == nullptr || ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's description of a Win32 or Winsock error code, in the user's language.
std::string win_error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : L"";
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  const std::string head = text.empty() ? "Windows error" : narrow(text);
  return head + " (os error " + std::to_string(err) + ")";
}

std::string last_error_text() { return win_error_text(::GetLastError()); }

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return a.size() <= static_cast<std::size_t>(INT_MAX) &&
         b.size() <= static_cast<std::size_t>(INT_MAX) &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// --- The system proxy: the per-user Internet Settings ---------------------------------------

constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A REG_SZ longer than this is not a proxy setting; it reads as missing rather than filling
// the memory of every reader.
constexpr DWORD kMaxRegStringBytes = 1u << 20;

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opened for reading and writing alike, also to read: a setting the user may not change
// counts as one that cannot be opened.
LONG open_internet_settings(RegKey& key) {
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                         key.out());
}

// A registry status code as the messages show it: signed decimal.
std::string status_text(LONG status) { return std::to_string(status); }

std::optional<std::string> read_proxy_enable(HKEY key) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size < sizeof value) {
    return std::nullopt;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return "0x" + std::string(digits, end);
}

std::optional<std::string> read_reg_string(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size < 2 || size > kMaxRegStringBytes) {
    return std::nullopt;
  }
  // One unit more than the value needs, so the text always ends in a NUL here.
  std::wstring buf(size / 2 + 1, L'\0');
  DWORD got = size;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::wstring_view text(buf.data(), std::min<std::size_t>(got / 2, buf.size()));
  return narrow(text.substr(0, text.find(L'\0')));
}

LONG write_reg_dword(HKEY key, std::uint32_t value) {
  const DWORD v = value;
  return ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                          sizeof v);
}

LONG write_reg_string(HKEY key, const wchar_t* name, const std::string& text) {
  const std::wstring w = wide(text);
  // The size counts the terminating NUL, which c_str() provides.
  const DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), bytes);
}

// Programs that use the system's HTTP stack read the proxy setting once and keep it until
// they are told; without this a restored setting would not reach a running browser.
void tell_programs_proxy_changed() {
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// --- Processes -------------------------------------------------------------------------------

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// The null device, for a child's standard input or a stream it should lose.
Handle open_nul(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A started process, in a job of its own when the system allows one: the job holds whatever
// the process starts in turn, so ending the job ends the whole tree.
struct Started {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

void end_tree(const Started& s) {
  if (s.job) {
    ::TerminateJobObject(s.job.get(), 1);
  } else {
    ::TerminateProcess(s.process.get(), 1);
  }
}

// Starts `application` hidden, with the given standard handles, without a console and
// without a window. It inherits those handles and no other: a handle that a child started at
// the same moment from another thread (the kernel, say) inherited by chance would keep this
// child's pipes open for as long as that one runs.
larkspan::Result<Started> start_hidden(const std::wstring& application,
                                       const std::vector<std::string>& argv, const wchar_t* dir,
                                       HANDLE in, HANDLE out, HANDLE err) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return error(last_error_text());
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const std::string text = last_error_text();
    ::DeleteProcThreadAttributeList(attrs);
    return error(text);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  // CreateProcessW may write into the command line.
  std::wstring command_line = wide(win_command_line(argv));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so nothing it starts can escape the job.
  const BOOL ok =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       dir, &si.StartupInfo, &pi);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return error(win_error_text(create_error));
  Handle thread(pi.hThread);
  Started s{Handle(pi.hProcess), Handle(::CreateJobObjectW(nullptr, nullptr)), pi.dwProcessId};
  // A program that already runs in a job which forbids nesting keeps its children outside
  // ours; a tree kill then reaches the process itself only.
  if (s.job && !::AssignProcessToJobObject(s.job.get(), s.process.get())) s.job.reset();
  ::ResumeThread(thread.get());
  return s;
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// The program file for argv[0]: a name with a folder as it stands, a bare name from the
// folders of PATH (".exe" added when it has no extension of its own). CreateProcessW's own
// search would try the current folder and this program's folder first, where a file of the
// tool's name could stand in for the tool.
std::optional<std::wstring> find_program(const std::string& name) {
  const std::filesystem::path p(wide(name));
  if (p.empty()) return std::nullopt;
  if (p.has_parent_path() || p.has_root_name()) return p.wstring();
  std::filesystem::path file = p;
  if (!file.has_extension()) file += L".exe";
  const std::wstring path = environment_variable(L"PATH");
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(begin, end - begin);
    begin = end + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    // A relative entry would be the current folder again.
    if (dir.empty() || !std::filesystem::path(dir).is_absolute()) continue;
    const std::wstring candidate = (std::filesystem::path(dir) / file).wstring();
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads what a pipe holds now, one buffer at most, without waiting (so a program that writes
// without pause cannot keep the caller from its time limit); false once the writer has closed
// the pipe.
bool drain_pipe(HANDLE pipe, std::string& sink, std::size_t cap, bool& got_some) {
  char buf[65536];
  DWORD avail = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
  if (avail == 0) return true;
  DWORD n = 0;
  if (!::ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
  got_some = got_some || n > 0;
  const std::size_t room = cap - std::min(cap, sink.size());
  sink.append(buf, std::min<std::size_t>(room, n));
  return true;
}

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose writing end a child inherits.
std::optional<Pipe> child_output_pipe() {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return std::nullopt;
  Pipe p{Handle(r), Handle(w)};
  ::SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

// Runs the program hidden, with empty standard input, and collects its standard output (and,
// with `keep_errors`, its standard error, which then comes first in `out`) up to `max_output`
// bytes each, within `timeout`. At the limit the program and all it started are ended.
larkspan::Result<ProgramOutput> run_child(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout, std::size_t max_output,
                                          bool keep_errors) {
  if (argv.empty()) return error("没有要运行的程序。");
  auto application = find_program(argv[0]);
  if (!application) return error(win_error_text(ERROR_FILE_NOT_FOUND));
  auto out_pipe = child_output_pipe();
  auto err_pipe = keep_errors ? child_output_pipe() : std::optional<Pipe>(Pipe{});
  Handle in = open_nul(GENERIC_READ);
  Handle lost = keep_errors ? Handle() : open_nul(GENERIC_WRITE);
  if (!out_pipe || !err_pipe || !in || (!keep_errors && !lost)) return error(last_error_text());
  auto started = start_hidden(*application, argv, nullptr, in.get(), out_pipe->write.get(),
                              keep_errors ? err_pipe->write.get() : lost.get());
  if (!started) return error(started.error());
  // Only the child holds the writing ends now, so the pipes end when it (and what it started)
  // closes them.
  out_pipe->write.reset();
  err_pipe->write.reset();

  ProgramOutput result;
  std::string errors;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? DWORD{0}
                             : static_cast<DWORD>(std::min<long long>(left.count(), INT_MAX));
  };
  // Anonymous pipes cannot be waited on, so both are polled; either may fill while the other
  // is idle.
  bool out_open = true, err_open = keep_errors;
  while (out_open || err_open) {
    bool got_some = false;
    if (out_open) out_open = drain_pipe(out_pipe->read.get(), result.out, max_output, got_some);
    if (err_open) err_open = drain_pipe(err_pipe->read.get(), errors, max_output, got_some);
    if (left_ms() == 0) {
      result.timed_out = true;
      break;
    }
    if (!got_some && (out_open || err_open)) ::Sleep(1);
  }
  if (keep_errors) result.out = (errors + result.out).substr(0, max_output);
  // The output is closed; the program itself may still be running, within the same limit.
  if (!result.timed_out &&
      ::WaitForSingleObject(started->process.get(), left_ms()) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (::GetExitCodeProcess(started->process.get(), &code))
      result.exit_code = static_cast<int>(code);
    return result;
  }
  result.timed_out = true;
  end_tree(*started);
  ::WaitForSingleObject(started->process.get(), 5000);
  return result;
}

// A child started by spawn_logged, held by its process handle (which keeps its id from being
// given to another process) and its job.
class WindowsChild final : public Env::Process {
 public:
  explicit WindowsChild(Started s) : s_(std::move(s)) {}

  std::uint32_t pid() const override { return s_.pid; }
  bool exited() override { return ::WaitForSingleObject(s_.process.get(), 0) == WAIT_OBJECT_0; }
  void kill() override { end_tree(s_); }
  void wait() override { ::WaitForSingleObject(s_.process.get(), INFINITE); }

 private:
  const Started s_;
};

std::optional<std::wstring> image_of(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return std::nullopt;
  buf.resize(n);
  return buf;
}

std::optional<ULONGLONG> creation_time(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!::GetProcessTimes(process, &created, &ended, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The processes started by `pid`, which `parent` holds open. A recorded parent id can be stale
// (a process outlives its parent, whose id is given again later), so only processes created
// after the parent count.
std::vector<DWORD> children_of(DWORD pid, HANDLE parent) {
  std::vector<DWORD> out;
  const auto parent_created = creation_time(parent);
  if (!parent_created) return out;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != pid || entry.th32ProcessID == pid) continue;
    Handle child(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    const auto created = child ? creation_time(child.get()) : std::nullopt;
    if (created && *created >= *parent_created) out.push_back(entry.th32ProcessID);
  }
  return out;
}

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::wstring& path) {
  Handle f(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!f || !::GetFileInformationByHandle(f.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Two names of one file: the same file once links are followed, or, when one cannot be opened
// (a program file deleted while it runs), the same full path in any letter case.
bool same_file(const std::wstring& a, const std::wstring& b) {
  const auto ia = file_id(a), ib = file_id(b);
  if (ia && ib) return *ia == *ib;
  std::error_code ec1, ec2;
  const auto fa = std::filesystem::absolute(a, ec1), fb = std::filesystem::absolute(b, ec2);
  return !ec1 && !ec2 && same_text_ignoring_case(fa.native(), fb.native());
}

bool is_command_interpreter(const std::wstring& image) {
  return same_text_ignoring_case(std::filesystem::path(image).filename().native(), L"cmd.exe");
}

// --- Sockets -----------------------------------------------------------------------------------

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class Socket {
 public:
  Socket()
      : s_(winsock_ready() ? ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                          WSA_FLAG_NO_HANDLE_INHERIT)
                           : INVALID_SOCKET) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool ok() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string socket_error_text() {
  const int err = ::WSAGetLastError();
  return win_error_text(static_cast<DWORD>(err != 0 ? err : WSANOTINITIALISED));
}

// A socket time-out in milliseconds; 0 would mean none at all.
DWORD timeout_ms(std::chrono::milliseconds t) {
  return static_cast<DWORD>(std::clamp<long long>(t.count(), 1, INT_MAX));
}

// --- Files -------------------------------------------------------------------------------------

larkspan::Status write_all(HANDLE f, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(f, bytes.data() + done, chunk, &n, nullptr)) return error(last_error_text());
    if (n == 0) return error(win_error_text(ERROR_WRITE_FAULT));
    done += n;
  }
  return {};
}

class WindowsEnv final : public Env {
 public:
  Result<std::filesystem::path> config_home() override {
    wchar_t* folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    std::filesystem::path out = SUCCEEDED(hr) && folder != nullptr ? folder : L"";
    ::CoTaskMemFree(folder);
    if (out.empty()) {
      return error("找不到用户的应用数据文件夹。" + win_error_text(static_cast<DWORD>(hr)));
    }
    return out;
  }

  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess) override {
    // The file lies in the user's application-data folder, whose inherited permissions admit
    // the user, the system and administrators only: owner-only files need nothing more here.
    // Others may read, write and delete it meanwhile, as they may every state file.
    Handle f(::CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return error(last_error_text());
    if (Status st = write_all(f.get(), bytes); !st) return st;
    if (!::FlushFileBuffers(f.get())) return error(last_error_text());
    if (!f.close()) return error(last_error_text());
    return {};
  }

  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return error(last_error_text());
    }
    return {};
  }

  Status flush_dir(const std::filesystem::path& dir) override {
    // Every rename of this backend is written through before it returns, so the folder has
    // nothing left to flush; only its presence is checked, as the other systems do by opening it.
    const DWORD attrs = ::GetFileAttributesW(dir.empty() ? L"." : dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return error(last_error_text());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return error(win_error_text(ERROR_DIRECTORY));
    return {};
  }

  Status open_uri(const std::string& uri) override {
    const std::wstring target = wide(uri);
    // The shell may hand the link over through COM, which needs this thread in an apartment.
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Returns once the handler has the link; no dialog of the shell's own.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = nullptr;
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = ::ShellExecuteExW(&info);
    const DWORD err = ::GetLastError();
    if (SUCCEEDED(co)) ::CoUninitialize();
    if (!ok) return error(win_error_text(err));
    return {};
  }

  std::string platform_name() override { return "windows"; }

  Result<ProxyValues> read_proxy_values() override {
    RegKey key;
    if (const LONG st = open_internet_settings(key); st != ERROR_SUCCESS) {
      return error(status_text(st));
    }
    ProxyValues v;
    v.enable = read_proxy_enable(key.get());
    v.server = read_reg_string(key.get(), L"ProxyServer");
    v.bypass = read_reg_string(key.get(), L"ProxyOverride");
    return v;
  }

  std::optional<ProxyFault> write_proxy_values(const ProxyChange& change) override {
    RegKey key;
    if (const LONG st = open_internet_settings(key); st != ERROR_SUCCESS) {
      return ProxyFault{true, status_text(st)};
    }
    std::optional<ProxyFault> fault;
    bool written = false;
    auto step = [&](LONG st) {
      if (fault) return;
      if (st != ERROR_SUCCESS) {
        fault = ProxyFault{false, status_text(st)};
      } else {
        written = true;
      }
    };
    if (change.enable) step(write_reg_dword(key.get(), *change.enable));
    if (change.server) step(write_reg_string(key.get(), L"ProxyServer", *change.server));
    if (change.bypass) step(write_reg_string(key.get(), L"ProxyOverride", *change.bypass));
    if (written) tell_programs_proxy_changed();
    return fault;
  }

  std::vector<std::string> route_list_command() override {
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
            "Get-NetRoute -AddressFamily IPv4 | Select-Object "
            "DestinationPrefix,InterfaceAlias,NextHop | ConvertTo-Json -Compress"};
  }

  Result<TcpSocketListing> list_tcp_sockets() override {
    // A listing cut short could hide the one listener that matters, so past the cap it fails.
    constexpr std::size_t kCap = 64u << 20;
    constexpr std::chrono::milliseconds kLimit{10000};
    std::string failure;
    for (const std::string& tool : {std::string("netstat"), system_netstat()}) {
      auto run = run_child({tool, "-ano", "-n", "-p", "tcp"}, kLimit, kCap + 1, false);
      if (!run) {
        failure = tool + ": " + run.error();
      } else if (run->timed_out) {
        failure = tool + ": no answer within " + std::to_string(kLimit.count()) + " ms";
      } else if (run->exit_code != 0) {
        failure = tool + ": exit status " + std::to_string(run->exit_code);
      } else if (run->out.size() > kCap) {
        failure = tool + ": more than " + std::to_string(kCap) + " bytes";
      } else {
        return TcpSocketListing{TcpSocketListing::Layout::Netstat, std::move(run->out)};
      }
    }
    return error(failure);
  }

  bool loopback_port_free(std::uint16_t port) override {
    Socket s;
    if (!s.ok()) return false;
    // No SO_REUSEADDR: on Windows it lets a socket bind a port that another one listens on,
    // which would make a taken port look free; a listening kernel does not ask for it either.
    const sockaddr_in addr = loopback(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(s.get(), 1) == 0;
  }

  Status rename_no_replace(const std::filesystem::path& from,
                           const std::filesystem::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return error(last_error_text());
    }
    return {};
  }

  Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    std::size_t max_output) override {
    return run_child(argv, timeout, max_output, false);
  }

  SystemKind system_kind() override { return SystemKind::Windows; }

  std::uint32_t own_pid() override { return ::GetCurrentProcessId(); }

  Result<std::unique_ptr<Process>, SpawnError> spawn_logged(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& log) override {
    if (argv.empty()) return SpawnError{false, "没有要运行的程序。"};
    SECURITY_ATTRIBUTES sa = inheritable();
    // Append-only access: every write of the child lands at the end of the log, whatever else
    // writes to it; others may read, write and delete it meanwhile.
    Handle out(::CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return SpawnError{true, last_error_text()};
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), out.get(), ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return SpawnError{true, last_error_text()};
    }
    Handle err(dup);
    Handle in = open_nul(GENERIC_READ);
    if (!in) return SpawnError{false, last_error_text()};
    auto started = start_hidden(std::filesystem::path(wide(argv[0])).wstring(), argv, dir.c_str(),
                                in.get(), out.get(), err.get());
    if (!started) return SpawnError{false, started.error()};
    return std::unique_ptr<Process>(new WindowsChild(std::move(*started)));
  }

  bool process_alive(std::uint32_t pid) override {
    if (pid == 0) return false;
    Handle p(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process that may not be opened at all still runs.
    if (!p) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT;
  }

  bool process_runs(std::uint32_t pid, const std::filesystem::path& program) override {
    if (pid == 0) return false;
    Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    const auto image = p ? image_of(p.get()) : std::nullopt;
    if (!image) return false;
    const std::wstring wanted = program.wstring();
    if (same_file(*image, wanted)) return true;
    // The elevated watcher records the cmd.exe that runs the kernel and waits for it.
    if (!is_command_interpreter(*image)) return false;
    for (DWORD child : children_of(pid, p.get())) {
      Handle c(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child));
      const auto child_image = c ? image_of(c.get()) : std::nullopt;
      if (child_image && same_file(*child_image, wanted)) return true;
    }
    return false;
  }

  void kill_process_tree(std::uint32_t pid) override {
    if (pid == 0 || pid == ::GetCurrentProcessId()) return;
    // The process first, so it starts nothing more, then what it started, breadth first.
    std::vector<DWORD> todo = {pid};
    for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
      Handle p(
          ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, todo[i]));
      if (!p) continue;
      const std::vector<DWORD> children = children_of(todo[i], p.get());
      ::TerminateProcess(p.get(), 1);
      todo.insert(todo.end(), children.begin(), children.end());
    }
  }

  bool is_admin() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    Handle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation,
                                 &size) &&
           elevation.TokenIsElevated != 0;
  }

  Result<ProgramOutput> run_program_with_errors(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout,
                                                std::size_t max_output) override {
    return run_child(argv, timeout, max_output, true);
  }

  Result<ProgramOutput> run_as_admin(const std::vector<std::string>&, std::chrono::milliseconds,
                                     std::size_t) override {
    // Elevation on Windows goes through PowerShell's Start-Process -Verb RunAs, a command line
    // that the callers build and hand to run_program_with_errors.
    return error("Windows 上的提权经由 PowerShell 完成，未运行。");
  }

  Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                        const ExchangeLimits& limits) override {
    Socket s;
    if (!s.ok()) return error(socket_error_text());
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return error(socket_error_text());
    const sockaddr_in addr = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return error(socket_error_text());
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s.get(), &writable);
      FD_SET(s.get(), &failed);
      const long long ms = std::max<long long>(limits.connect.count(), 0);
      timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
      const int ready = ::select(0, nullptr, &writable, &failed, &tv);
      if (ready < 0) return error(socket_error_text());
      if (ready == 0) return error(win_error_text(WSAETIMEDOUT));
      // A refused connection shows as failed, not as writable.
      if (FD_ISSET(s.get(), &failed)) {
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        return error(win_error_text(static_cast<DWORD>(err != 0 ? err : WSAECONNREFUSED)));
      }
    }
    // Blocking from here on, each send and receive bounded by the time-out.
    nonblocking = 0;
    ::ioctlsocket(s.get(), FIONBIO, &nonblocking);
    const DWORD io = timeout_ms(limits.io);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&io), sizeof io);
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&io), sizeof io);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(request.size() - sent, 1u << 20));
      const int n = ::send(s.get(), request.data() + sent, chunk, 0);
      if (n <= 0) {
        return error(n < 0 ? socket_error_text() : win_error_text(WSAECONNRESET));
      }
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char piece[2048];
    while (reply.size() <= limits.max_reply) {
      const int n = ::recv(s.get(), piece, sizeof piece, 0);
      if (n <= 0) break;  // closed, failed or timed out: what arrived is the answer
      reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply;
  }

 private:
  // netstat in the system folder, wherever Windows is installed.
  static std::string system_netstat() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    const std::wstring base =
        n > 0 && n < MAX_PATH ? std::wstring(dir, n) : L"C:\\Windows\\System32";
    return narrow(base + L"\\netstat.exe");
  }
};

}  // namespace

Env& system_env() {
  static WindowsEnv env;
  return env;
}

std::string error_text(int err) {
  // The portable code passes the C run time's errno values, not Win32 codes.
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace platform
