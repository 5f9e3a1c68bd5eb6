#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/data_dir.h"

namespace testing_support {

Answer RecordingReply::wait() {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.has_value(); })) {
    ADD_FAILURE() << "no answer within 30 s";
    return {};
  }
  return *answer_;
}

bool RecordingReply::answered() {
  std::lock_guard lock(mu_);
  return answer_.has_value();
}

int RecordingReply::answer_count() {
  std::lock_guard lock(mu_);
  return count_;
}

void RecordingReply::finish(bool resolved, std::string value) {
  {
    std::lock_guard lock(mu_);
    ++count_;
    if (!answer_) answer_ = Answer{resolved, std::move(value), std::this_thread::get_id()};
  }
  cv_.notify_all();
}

larkspan::Settings test_settings() {
  auto s = larkspan::settings_with_override(
      R"({"panel_host":"main.invalid","alternate_panel_host":"alt.invalid",)"
      R"("catalog_urls":[],"website_host":"www.invalid"})");
  return s.value();
}

AppFixture::AppFixture(larkspan::Settings settings) : env(home.path()), app(std::move(settings)) {
  auto dir = larkspan::resolve_data_dir();
  std::filesystem::create_directories(*dir);
  state = &app.install_state(std::make_unique<larkspan::AppState>(*dir, std::nullopt));
}

std::filesystem::path AppFixture::data_dir() const { return state->data_dir; }

Answer AppFixture::call(const std::string& name, nlohmann::json args) {
  auto reply = std::make_shared<RecordingReply>();
  const bool handled = larkspan::dispatch_command(app, {name, std::move(args), reply});
  if (!handled) {
    ADD_FAILURE() << "not handled: " << name;
    return {};
  }
  return reply->wait();
}

void wait_prefetch(larkspan::AppState& state) {
  std::shared_ptr<larkspan::PrefetchRun> run;
  {
    std::lock_guard lock(state.prefetch->mu);
    run = state.prefetch->slot.run;
  }
  ASSERT_TRUE(run) << "no prefetch was started";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!run->done.load() && std::chrono::steady_clock::now() < until) {
    const auto seen = run->notify.epoch();
    if (run->done.load()) break;
    run->notify.wait_since_for(seen, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(run->done.load());
}

}  // namespace testing_support
