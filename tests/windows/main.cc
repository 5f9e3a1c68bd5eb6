// The Windows test program. Started with "--child MODE ..." it is instead a helper that the
// tests run through the backend; started with "-d DIR -f CFG" it plays the kernel.
//
//   --child args ARG...        prints its arguments as the run time split them (args_line)
//   --child stdio CODE         "out:1" to standard output, "err:1" to standard error, whether
//                              standard input is empty, then exits with CODE
//   --child flood N            N bytes to standard output (1e11: without end, for a test)
//   --child hang               starts a leaf, prints "leaf:PID", waits to be ended
//   --child leaf               waits to be ended
//   --child record FILE TEXT   writes TEXT to FILE
//   -d DIR -f CFG              the kernel: its arguments, folder, standard input and console,
//                              a line on standard error, its pid, a leaf, then waits to be ended
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// Children wait this long at most, so a test that fails to end one leaves nothing for long.
constexpr DWORD kWaitMs = 60000;

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

bool stdin_empty() {
  char c;
  DWORD n = 0;
  return !::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0;
}

DWORD start_leaf() {
  std::wstring line = L"\"" + wintest::self_exe().wstring() + L"\" --child leaf";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Without a console: a console program started hidden gets a console host of its own, which
  // a tree kill that catches the leaf while it starts would leave running without an owner.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
    return 0;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

std::vector<std::string> args_from(int argc, wchar_t** argv, int first) {
  std::vector<std::string> out;
  for (int i = first; i < argc; ++i) out.push_back(narrow(argv[i]));
  return out;
}

int kernel(int argc, wchar_t** argv) {
  put(STD_OUTPUT_HANDLE, wintest::args_line(args_from(argc, argv, 1)) + "\n");
  put(STD_OUTPUT_HANDLE, "cwd:" + wintest::utf8(std::filesystem::current_path()) + "\n");
  put(STD_OUTPUT_HANDLE, std::string("stdin:") + (stdin_empty() ? "empty" : "data") + "\n");
  put(STD_OUTPUT_HANDLE,
      std::string("console:") + (::GetConsoleWindow() != nullptr ? "window" : "none") + "\n");
  put(STD_ERROR_HANDLE, "kernel-stderr\n");
  put(STD_OUTPUT_HANDLE, "pid:" + std::to_string(::GetCurrentProcessId()) + "\n");
  put(STD_OUTPUT_HANDLE, "leaf:" + std::to_string(start_leaf()) + "\n");
  ::Sleep(kWaitMs);
  return 0;
}

int child(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 2 ? argv[2] : L"";
  if (mode == L"args") {
    put(STD_OUTPUT_HANDLE, wintest::args_line(args_from(argc, argv, 3)) + "\n");
    return 0;
  }
  if (mode == L"stdio" && argc > 3) {
    put(STD_OUTPUT_HANDLE, "out:1\n");
    put(STD_ERROR_HANDLE, "err:1\n");
    put(STD_OUTPUT_HANDLE, std::string("stdin:") + (stdin_empty() ? "empty" : "data") + "\n");
    return std::wcstol(argv[3], nullptr, 10);
  }
  if (mode == L"flood" && argc > 3) {
    const std::string block(4096, 'x');
    for (long long left = std::wcstoll(argv[3], nullptr, 10); left > 0; left -= 4096) {
      put(STD_OUTPUT_HANDLE, block.substr(0, static_cast<std::size_t>(std::min(left, 4096LL))));
    }
    return 0;
  }
  if (mode == L"hang") {
    put(STD_OUTPUT_HANDLE, "leaf:" + std::to_string(start_leaf()) + "\n");
    ::Sleep(kWaitMs);
    return 0;
  }
  if (mode == L"leaf") {
    ::Sleep(kWaitMs);
    return 0;
  }
  if (mode == L"record" && argc > 4) {
    wintest::write_text(argv[3], narrow(argv[4]));
    return 0;
  }
  put(STD_ERROR_HANDLE, "unknown helper mode\n");
  return 2;
}

// A case that hangs fails by its name and the step it was at, instead of leaving its caller
// waiting without a clue; its call cannot be taken back, so the run ends there. The limit lies
// above the sum of the waits a case bounds itself, each of which fails with its own message;
// the run as a whole has a limit of its own.
constexpr auto kCaseLimit = std::chrono::seconds(120);
constexpr auto kRunLimit = std::chrono::seconds(300);

struct Running {
  std::mutex mu;
  std::string name;
  std::chrono::steady_clock::time_point since;
};
Running g_running;

class Watchdog : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(g_running.mu);
    g_running.name = std::string(info.test_suite_name()) + "." + info.name();
    g_running.since = std::chrono::steady_clock::now();
    wintest::step("");
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(g_running.mu);
    g_running.name.clear();
  }
};

[[noreturn]] void give_up(const std::string& what) {
  // Both streams: the failure stands in the test's own output and in the log of the caller.
  std::fprintf(stdout, "%s\n", what.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), 3);
  for (;;) ::Sleep(INFINITE);
}

void start_watchdog() {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  const auto run_start = std::chrono::steady_clock::now();
  std::thread([run_start] {
    for (;;) {
      ::Sleep(200);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(g_running.mu);
      const std::string at = wintest::current_step();
      const std::string where = at.empty() ? "" : " (at: " + at + ")";
      if (!g_running.name.empty() && now - g_running.since > kCaseLimit) {
        give_up("[  FAILED  ] " + g_running.name + ": did not end within " +
                std::to_string(kCaseLimit.count()) + " s" + where + "; the run ends here");
      }
      if (now - run_start > kRunLimit) {
        give_up("the run did not end within " + std::to_string(kRunLimit.count()) +
                " s; running: " + g_running.name + where);
      }
    }
  }).detach();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--child") return child(argc, argv);
  if (argc > 1 && std::wstring(argv[1]) == L"-d") return kernel(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  start_watchdog();
  return RUN_ALL_TESTS();
}
