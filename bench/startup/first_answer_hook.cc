// Preloaded into a program under the start-up benchmark: writes the CLOCK_MONOTONIC time (in
// seconds) of the program's first answer to a page message into the file named by
// LARKSPAN_BENCH_ANSWER_FILE, then hands the answer on to WebKit unchanged.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool answered = false;

// The web view's helper processes start with the program's environment; they must not carry
// this library, which would only slow them down.
__attribute__((constructor)) void keep_out_of_helpers() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply,
                                                         JSCValue* value) {
  const char* answer_file = std::getenv("LARKSPAN_BENCH_ANSWER_FILE");
  if (!answered && answer_file != nullptr) {
    answered = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (std::FILE* f = std::fopen(answer_file, "w")) {
      std::fprintf(f, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
      std::fclose(f);
    }
  }
  using Next = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static const auto next =
      reinterpret_cast<Next>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  next(reply, value);
}
