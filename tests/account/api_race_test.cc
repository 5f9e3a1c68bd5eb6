#include "account/api_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "account/prefs.h"
#include "account/session_store.h"
#include "app/files.h"
#include "support/app_fixture.h"
#include "support/hanging_peer.h"
#include "support/tls_fixtures.h"
#include "test_server.h"

namespace larkspan {
namespace {

using fake_panel::TestServer;
using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::AppFixture;
using testing_support::HangingPeer;
using testing_support::refused_host;

const std::string kCa = testing_support::tls_fixture("ca.pem");
const std::string kOtherCa = testing_support::tls_fixture("other-ca.pem");
const std::string kProbePath(DEFAULT_PROBE_PATH);
const char* const kNoLine = "没有可用的 API 线路。已尝试的探测都失败。";
const char* const kBuiltinMessage = "线路清单暂时不可用，已改用内置 API。";
const char* const kBuiltinsSilent = " 内置线路也没有响应。";

// An answer of a test peer.
struct Answer {
  int status = 200;
  std::string body;
};

const Answer kSuccess{200, R"({"status":"success"})"};

// Answers `path` with `at_path` and every other path with `elsewhere`.
void serve(TestServer& server, std::string path, Answer at_path, Answer elsewhere = {404, ""}) {
  server.handle([=](const httplib::Request& req, httplib::Response& res) {
    const Answer& a = req.path == path ? at_path : elsewhere;
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
}

// Answers every path alike.
void serve_all(TestServer& server, Answer answer) { serve(server, "", answer, answer); }

std::string origin_of(const TestServer& server) { return server.url(""); }
std::string host_of(const TestServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// Holds the peers that wait on it until the test opens it. Declared before the servers whose
// handlers wait on it, and opened before they stop.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Settings whose catalogue hosts and panel hosts are the test's peers.
Settings race_settings(std::vector<std::string> catalog_urls, std::string panel_host,
                       std::string alternate_panel_host, std::string ca_file = "") {
  json o = {{"catalog_urls", std::move(catalog_urls)},
            {"panel_host", std::move(panel_host)},
            {"alternate_panel_host", std::move(alternate_panel_host)},
            {"ca_file", std::move(ca_file)}};
  return settings_with_override(o.dump()).value();
}

// Runs the selection as the dispatcher does, as a task; a selection that does not answer
// within 30 s fails the test.
SelectApiBaseReply run_select(AppFixture& f, RaceTimeouts timeouts = {}) {
  auto done = std::make_shared<std::promise<SelectApiBaseReply>>();
  auto answer = done->get_future();
  f.app.runtime().spawn(
      [&f, timeouts, done] { done->set_value(select_api_base(f.app, *f.state, timeouts)); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "select_api_base did not answer within 30 s";
    std::abort();  // the task still uses the fixture
  }
  return answer.get();
}

std::string saved_base(AppFixture& f) {
  auto text = read_file(f.data_dir() / "api-base.json");
  return text ? *text : std::string("(none)");
}

void expect_won(const SelectApiBaseReply& r, const std::string& id, const std::string& origin,
                const std::string& message = "") {
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.api_base, origin + "/api/v1");
  EXPECT_EQ(r.winner_id, id);
  EXPECT_EQ(r.origin, origin);
}

void expect_failed(const SelectApiBaseReply& r, const std::string& message) {
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.api_base, "");
  EXPECT_EQ(r.winner_id, "");
  EXPECT_EQ(r.origin, "");
}

// --- The catalogue format --------------------------------------------------------------------

TEST(ApiCatalog, FormatProbeDefaultsBoundsAndFallback) {
  const std::string kMain = "https://main.test";
  const std::string def(DEFAULT_PROBE_PATH);
  struct Case {
    const char* text;
    std::string path;
    std::vector<std::uint16_t> ok_http;
    std::string status;
    int timeout_ms;
    std::string fallback;
  } cases[] = {
      {"{}", def, {200}, "success", 5000, kMain},
      {" \n{\"probe\":null,\"apis\":null,\"fallback\":null}\t", def, {200}, "success", 5000, kMain},
      {R"({"probe":{"path":" /health ","timeout_ms":30000,"ok_http":[200,204],
           "ok_json_status":" ok "}})",
       "/health",
       {200, 204},
       " ok ",
       30000,
       kMain},
      {R"({"probe":{"path":"health","timeout_ms":0,"ok_http":[],"ok_json_status":""}})",
       def,
       {200},
       "success",
       5000,
       kMain},
      {R"({"probe":{"path":"  ","timeout_ms":30001}})", def, {200}, "success", 5000, kMain},
      {R"({"probe":{"timeout_ms":1,"path":null,"ok_http":null,"ok_json_status":null}})",
       def,
       {200},
       "success",
       1,
       kMain},
      {R"({"fallback":" https://fb.test/// "})", def, {200}, "success", 5000, "https://fb.test"},
      {R"({"fallback":"http://fb.test:8080"})", def, {200}, "success", 5000, "http://fb.test:8080"},
      {R"({"fallback":"ftp://fb.test"})", def, {200}, "success", 5000, kMain},
      {R"({"fallback":"HTTPS://fb.test"})", def, {200}, "success", 5000, kMain},
      // Members the format does not know are ignored, given twice or not.
      {R"({"x":1,"x":2,"apis":[{"origin":"https://a.test","note":1,"note":2}]})",
       def,
       {200},
       "success",
       5000,
       kMain},
  };
  for (const Case& c : cases) {
    auto catalog = parse_catalog(c.text);
    ASSERT_TRUE(catalog.has_value()) << c.text;
    const ProbeSettings s = resolve_probe_settings(*catalog, kMain);
    EXPECT_EQ(s.path, c.path) << c.text;
    EXPECT_EQ(s.ok_http, c.ok_http) << c.text;
    EXPECT_EQ(s.ok_json_status, c.status) << c.text;
    EXPECT_EQ(s.timeout, milliseconds(c.timeout_ms)) << c.text;
    EXPECT_EQ(s.fallback, c.fallback) << c.text;
  }

  const ProbeSettings builtin = builtin_probe_settings();
  EXPECT_EQ(builtin.path, def);
  EXPECT_EQ(builtin.ok_http, std::vector<std::uint16_t>{200});
  EXPECT_EQ(builtin.ok_json_status, "success");
  EXPECT_EQ(builtin.timeout, std::chrono::seconds(4));
}

TEST(ApiCatalog, UnreadableCatalogues) {
  const char* cases[] = {
      "not json",
      "[]",
      "\"apis\"",
      "{} {}",
      "\xEF\xBB\xBF{}",
      R"({"apis":[{"id":"a"}]})",
      R"({"apis":[{"origin":null}]})",
      R"({"apis":[{"origin":5}]})",
      R"({"apis":["https://a.test"]})",
      R"({"apis":{}})",
      R"({"apis":[{"origin":"https://a.test","id":5}]})",
      R"({"apis":[{"origin":"https://a.test","probe_url":true}]})",
      R"({"probe":[]})",
      R"({"probe":{"timeout_ms":-1}})",
      R"({"probe":{"timeout_ms":1.5}})",
      R"({"probe":{"timeout_ms":"100"}})",
      R"({"probe":{"ok_http":[65536]}})",
      R"({"probe":{"ok_http":[-1]}})",
      R"({"probe":{"ok_http":200}})",
      R"({"probe":{"path":5}})",
      R"({"probe":{"ok_json_status":false}})",
      R"({"fallback":5})",
      // A known member given twice, at any level.
      R"({"apis":[],"apis":[]})",
      R"({"fallback":"https://a.test","fallback":"https://b.test"})",
      R"({"probe":{"path":"/a","path":"/b"}})",
      R"({"apis":[{"origin":"https://a.test","origin":"https://b.test"}]})",
      R"({"apis":[{"origin":"https://a.test"},{"origin":"https://b.test","id":"x","id":"y"}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_catalog(text).has_value()) << text;
}

TEST(ApiCatalog, CandidatesOfEntriesAndBuiltinOrigins) {
  const std::string path = "/probe";
  std::vector<ApiEntry> entries = {
      {std::nullopt, " https://a.test/ ", std::nullopt},
      {"  ", "http://b.test", std::nullopt},
      {" line c ", "https://c.test", " https://p.test/health/ "},
      {"d", "https://d.test", "ftp://p.test/health"},
      {"skipped: probes its own origin", "https://e.test", "https://e.test//"},
      {"skipped: no scheme", "f.test", std::nullopt},
      {"skipped: upper-case scheme", "HTTPS://g.test", std::nullopt},
      {"skipped: empty", " / ", std::nullopt},
  };
  const std::vector<RaceCandidate> got = catalog_candidates(entries, path);
  ASSERT_EQ(got.size(), 4u);
  auto expect = [&](std::size_t i, const char* id, const char* origin, const char* probe) {
    EXPECT_EQ(got[i].id, id) << i;
    EXPECT_EQ(got[i].origin, origin) << i;
    EXPECT_EQ(got[i].probe_url, probe) << i;
  };
  expect(0, "https://a.test", "https://a.test", "https://a.test/probe");
  expect(1, "http://b.test", "http://b.test", "http://b.test/probe");
  expect(2, " line c ", "https://c.test", "https://p.test/health/");
  expect(3, "d", "https://d.test", "https://d.test/probe");

  const std::vector<ApiEntry> builtin =
      builtin_candidates({" https://alt.test/ ", "http://main.test:8443", "ftp://x.test", ""});
  ASSERT_EQ(builtin.size(), 2u);
  EXPECT_EQ(builtin[0].id, "alt.test");
  EXPECT_EQ(builtin[0].origin, "https://alt.test");
  EXPECT_EQ(builtin[0].probe_url, "https://alt.test" + kProbePath);
  EXPECT_EQ(builtin[1].id, "main.test:8443");
  EXPECT_EQ(builtin[1].probe_url, "http://main.test:8443" + kProbePath);

  EXPECT_EQ(normalize_origin(" https://a.test// "), "https://a.test");
  EXPECT_EQ(normalize_origin("https://a.test/path/"), "https://a.test/path");
  EXPECT_EQ(normalize_origin("https://"), std::nullopt);
  EXPECT_EQ(normalize_origin("Http://a.test"), std::nullopt);
  EXPECT_EQ(normalize_origin("  "), std::nullopt);
}

// --- The probe ---------------------------------------------------------------------------------

TEST(ApiRace, ProbePassesOnlyOnAListedStatusWithTheExactJsonStatus) {
  TestServer server;
  const std::map<std::string, Answer> answers = {
      {"/ok", kSuccess},
      {"/capital", {200, R"({"status":"Success"})"}},
      {"/other", {200, R"({"status":"fail"})"}},
      {"/number", {200, R"({"status":1})"}},
      {"/array", {200, R"(["success"])"}},
      {"/text", {200, "success"}},
      {"/error", {500, R"({"status":"success"})"}},
      {"/created", {201, R"({"status":"ok"})"}},
  };
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    auto it = answers.find(req.path);
    res.status = it == answers.end() ? 404 : it->second.status;
    if (it != answers.end()) res.set_content(it->second.body, "application/json");
  });
  HangingPeer hanging;
  const PlainClient client = build_plain_client(Settings{}).value();
  const milliseconds timeout(300);
  struct Case {
    std::string url;
    std::vector<std::uint16_t> ok_http;
    std::string status;
    bool pass;
  } cases[] = {
      {server.url("/ok"), {200}, "success", true},
      {server.url("/capital"), {200}, "success", false},
      {server.url("/other"), {200}, "success", false},
      {server.url("/number"), {200}, "success", false},
      {server.url("/array"), {200}, "success", false},
      {server.url("/text"), {200}, "success", false},
      {server.url("/error"), {200}, "success", false},
      {server.url("/created"), {200, 201}, "ok", true},
      {server.url("/created"), {200}, "ok", false},
      {server.url("/ok"), {201}, "success", false},
      {hanging.url("/ok"), {200}, "success", false},
      {"http://" + refused_host() + "/ok", {200}, "success", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_origin(client, c.url, timeout, c.ok_http, c.status), c.pass) << c.url;
  }
}

// --- The catalogue race --------------------------------------------------------------------------

TEST(ApiRace, FirstIntactCatalogueAndFirstPassingOriginWin) {
  // Catalogue hosts: an HTTP error, no JSON, one that never answers, and one intact copy.
  TestServer not_found, not_json, catalogue;
  HangingPeer hanging_catalogue;
  serve_all(not_found, {404, "{}"});
  serve_all(not_json, {200, "<html>"});
  // Origins: one that never answers, a wrong status, another status text, and a healthy one.
  HangingPeer silent;
  TestServer wrong_status, other_text, healthy;
  serve_all(wrong_status, {503, kSuccess.body});
  serve_all(other_text, {200, R"({"status":"maintenance"})"});
  serve(healthy, kProbePath, kSuccess);
  const json doc = {{"probe", {{"timeout_ms", 2000}}},
                    {"apis",
                     {{{"id", "silent"}, {"origin", silent.url("")}},
                      {{"id", "wrong"}, {"origin", origin_of(wrong_status)}},
                      {{"id", "other"}, {"origin", origin_of(other_text)}},
                      {{"id", "line-d"}, {"origin", origin_of(healthy) + "/"}}}}};
  serve_all(catalogue, {200, doc.dump()});

  AppFixture f(race_settings({not_found.url("/apis.json"), not_json.url("/apis.json"),
                              hanging_catalogue.url("/apis.json"), catalogue.url("/apis.json")},
                             refused_host(), refused_host()));
  testing::internal::CaptureStdout();
  const SelectApiBaseReply r = run_select(f);
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string origin = origin_of(healthy);
  expect_won(r, "line-d", origin);
  EXPECT_EQ(serialize_select_api_base_reply(r), R"({"ok":true,"message":"","apiBase":")" + origin +
                                                    R"(/api/v1","winnerId":"line-d",)" +
                                                    R"("origin":")" + origin + R"("})");
  EXPECT_EQ(out,
            "api base race winner id=line-d origin=" + origin + " base=" + origin + "/api/v1\n");
  EXPECT_EQ(saved_base(f), serialize_prefs_file(origin + "/api/v1"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
}

TEST(ApiRace, TheWinnerLineCannotBeForgedOrFloodedByTheCatalogue) {
  TestServer catalogue, healthy;
  serve(healthy, kProbePath, kSuccess);
  // 36 bytes before the run of 300 letters; 200 bytes of the id are kept.
  const std::string id = "x\napi base race winner id=forged\x1b[2J" + std::string(300, 'z');
  serve_all(catalogue,
            {200, json({{"apis", {{{"id", id}, {"origin", origin_of(healthy)}}}}}).dump()});
  AppFixture f(race_settings({catalogue.url("/apis.json")}, refused_host(), refused_host()));
  testing::internal::CaptureStdout();
  const SelectApiBaseReply r = run_select(f);
  const std::string out = testing::internal::GetCapturedStdout();
  expect_won(r, id, origin_of(healthy));  // the reply keeps the id as the catalogue gave it
  const std::string origin = origin_of(healthy);
  EXPECT_EQ(out, "api base race winner id=x\\x0Aapi base race winner id=forged\\x1B[2J" +
                     std::string(200 - 36, 'z') + "…(+136 bytes) origin=" + origin +
                     " base=" + origin + "/api/v1\n");
}

TEST(ApiRace, WinnerIdsFallbackAndAdoption) {
  TestServer healthy, broken, unhealthy, everywhere, custom_path, custom_status;
  TestServer alternate(
      testing_support::test_server_tls());  // a healthy built-in origin that must not be tried
  serve(healthy, kProbePath, kSuccess);
  serve_all(broken, {500, kSuccess.body});
  serve_all(unhealthy, {200, R"({"status":"fail"})"});
  serve_all(everywhere, kSuccess);
  serve(custom_path, "/health", kSuccess);
  serve_all(custom_status, {201, R"({"status":"ok"})"});
  serve(alternate, kProbePath, kSuccess);
  const std::string ok = origin_of(healthy);
  const std::string refused = "http://" + refused_host();

  struct Case {
    const char* name;
    json catalogue;
    std::string message;  // empty: a winner
    std::string id;
    std::string origin;
  } cases[] = {
      {"blank id", {{"apis", {{{"id", "  "}, {"origin", ok + "/"}}}}}, "", ok, ok},
      {"no id", {{"apis", {{{"origin", ok}}}}}, "", ok, ok},
      {"null id", {{"apis", {{{"origin", ok}, {"id", nullptr}}}}}, "", ok, ok},
      {"empty list, fallback",
       {{"apis", json::array()}, {"fallback", " " + ok + "/ "}},
       "",
       "fallback",
       ok},
      {"nothing passes, fallback",
       {{"apis", {{{"origin", origin_of(broken)}}}}, {"fallback", ok}},
       "",
       "fallback",
       ok},
      {"nothing passes, fallback fails",
       {{"apis", {{{"origin", origin_of(broken)}}}}, {"fallback", origin_of(unhealthy)}},
       kNoLine},
      {"nothing passes, default fallback fails, built-ins untried",
       {{"apis", {{{"origin", origin_of(unhealthy)}}}}},
       kNoLine},
      {"probe of its own origin takes no part",
       {{"apis",
         {{{"origin", origin_of(everywhere)}, {"probe_url", origin_of(everywhere) + "//"}}}},
        {"fallback", refused}},
       kNoLine},
      {"probe_url elsewhere",
       {{"apis", {{{"id", "x"}, {"origin", refused}, {"probe_url", " " + ok + kProbePath + " "}}}}},
       "",
       "x",
       refused},
      {"probe_url not http",
       {{"apis", {{{"origin", ok}, {"probe_url", "ftp://" + host_of(healthy)}}}}},
       "",
       ok,
       ok},
      {"catalogue probe path",
       {{"probe", {{"path", "/health"}}}, {"apis", {{{"origin", origin_of(custom_path)}}}}},
       "",
       origin_of(custom_path),
       origin_of(custom_path)},
      {"catalogue statuses",
       {{"probe", {{"ok_http", {201}}, {"ok_json_status", "ok"}}},
        {"apis", {{{"origin", origin_of(custom_status)}}}}},
       "",
       origin_of(custom_status),
       origin_of(custom_status)},
      {"winner with a path",
       {{"apis", {{{"id", "p"}, {"origin", ok + "/sub"}, {"probe_url", ok + kProbePath}}}}},
       "胜出的 API 基址无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer catalogue;
    serve_all(catalogue, {200, c.catalogue.dump()});
    AppFixture f(
        race_settings({catalogue.url("/apis.json")}, refused_host(), host_of(alternate), kCa));
    const SelectApiBaseReply r = run_select(f);
    if (c.message.empty()) {
      expect_won(r, c.id, c.origin);
      EXPECT_EQ(saved_base(f), serialize_prefs_file(c.origin + "/api/v1"));
    } else {
      expect_failed(r, c.message);
      EXPECT_EQ(saved_base(f), "(none)");
    }
  }
}

TEST(ApiRace, WinnerIsAdoptedIntoTheSessionUnderItsLock) {
  TestServer healthy, catalogue;
  serve(healthy, kProbePath, kSuccess);
  const std::string ok = origin_of(healthy);
  serve_all(catalogue, {200, json({{"apis", json::array()}, {"fallback", ok}}).dump()});
  AppFixture f(race_settings({catalogue.url("/apis.json")}, refused_host(), refused_host()));
  Session s;
  s.api_base = "https://old.test/api/v1";
  s.auth_data = "Bearer secret-token";
  s.token = "subscription-token";
  s.email = "u@example.com";
  f.state->session.value = s;

  testing::internal::CaptureStdout();
  const SelectApiBaseReply r = run_select(f);
  const std::string out = testing::internal::GetCapturedStdout();

  expect_won(r, "fallback", ok);
  EXPECT_EQ(out, "api base race winner id=fallback origin=" + ok + " base=" + ok + "/api/v1\n");
  s.api_base = ok + "/api/v1";
  EXPECT_EQ(f.state->session_copy(), s);
  EXPECT_EQ(read_file(f.data_dir() / "session.json").value(), serialize_session_file(s));
  EXPECT_EQ(saved_base(f), serialize_prefs_file(s.api_base));
}

TEST(ApiRace, UnwritableApiBaseFileFailsTheSelection) {
  TestServer healthy, catalogue;
  serve(healthy, kProbePath, kSuccess);
  serve_all(catalogue, {200, json({{"apis", {{{"origin", origin_of(healthy)}}}}}).dump()});
  AppFixture f(race_settings({catalogue.url("/apis.json")}, refused_host(), refused_host()));
  f.env.fail_replace = "磁盘已满";
  expect_failed(run_select(f), "无法保存 API 基址：磁盘已满");
}

TEST(ApiRace, LateCataloguesAndProbesNeverChangeTheOutcome) {
  Gate gate;
  std::atomic<int> slow_probes{0}, late_catalogues{0};
  TestServer fast, slow, fast_catalogue, late_catalogue;
  serve(fast, kProbePath, kSuccess);
  // A healthy origin that answers only once the test lets it.
  slow.handle([&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content(kSuccess.body, "application/json");
    ++slow_probes;
  });
  const json listed = {{"apis",
                        {{{"id", "slow"}, {"origin", origin_of(slow)}},
                         {{"id", "fast"}, {"origin", origin_of(fast)}}}}};
  serve_all(fast_catalogue, {200, listed.dump()});
  late_catalogue.handle([&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content(json({{"apis", {{{"origin", origin_of(slow)}}}}}).dump(), "application/json");
    ++late_catalogues;
  });
  AppFixture f(race_settings({late_catalogue.url("/apis.json"), fast_catalogue.url("/apis.json")},
                             refused_host(), refused_host()));

  // The answer comes while the late catalogue and the slow probe are still held.
  const SelectApiBaseReply r = run_select(f);
  expect_won(r, "fast", origin_of(fast));
  const std::string adopted = saved_base(f);

  gate.open();
  while (slow_probes.load() == 0 || late_catalogues.load() == 0) std::this_thread::yield();
  EXPECT_EQ(saved_base(f), adopted);
  EXPECT_EQ(adopted, serialize_prefs_file(origin_of(fast) + "/api/v1"));
}

// --- The built-in race ---------------------------------------------------------------------------

TEST(ApiRace, BuiltinRaceOverHttpsWithTheConfiguredCa) {
  TestServer alternate(testing_support::test_server_tls()),
      catalogue(testing_support::test_server_tls());
  HangingPeer main_host;
  serve(alternate, kProbePath, kSuccess);
  serve_all(catalogue, {404, ""});
  const RaceTimeouts timeouts{milliseconds(4000), milliseconds(4000), milliseconds(500)};
  {
    AppFixture f(race_settings({catalogue.url("/apis.json")},
                               "127.0.0.1:" + std::to_string(main_host.port()), host_of(alternate),
                               kCa));
    testing::internal::CaptureStdout();
    const SelectApiBaseReply r = run_select(f, timeouts);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string catalogue_error =
        "API 线路清单获取失败：HTTP 404 (" + catalogue.url("/apis.json") + ")";
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "api catalog unavailable, racing built-in origins: " + catalogue_error);
    expect_won(r, host_of(alternate), origin_of(alternate), kBuiltinMessage);
    EXPECT_EQ(saved_base(f), serialize_prefs_file(origin_of(alternate) + "/api/v1"));
  }
  {
    // The catalogue itself over HTTPS, listing the same origin.
    TestServer tls_catalogue(testing_support::test_server_tls());
    serve_all(tls_catalogue, {200, json({{"apis", {{{"origin", origin_of(alternate)}}}}}).dump()});
    AppFixture f(
        race_settings({tls_catalogue.url("/apis.json")}, refused_host(), refused_host(), kCa));
    expect_won(run_select(f, timeouts), origin_of(alternate), origin_of(alternate));
  }
  {
    // Another CA: no peer is trusted, so nothing is reached at all.
    AppFixture f(
        race_settings({catalogue.url("/apis.json")}, refused_host(), host_of(alternate), kOtherCa));
    const SelectApiBaseReply r = run_select(f, timeouts);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("API 线路清单获取失败：")) << r.message;
    EXPECT_TRUE(r.message.ends_with(kBuiltinsSilent)) << r.message;
    EXPECT_EQ(r.message.find("HTTP 404"), std::string::npos) << r.message;
  }
}

TEST(ApiRace, AnErrorStatusIsReportedEvenWhenItsBodyIsRefused) {
  TestServer catalogue;
  catalogue.handle([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    // Announced larger than any body the client accepts, so it never reads it.
    res.set_content_provider(9 << 20, "application/json",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               const std::string chunk(std::min<size_t>(length, 64 << 10), ' ');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  auto [tx, rx] = make_channel<Result<Catalog>>(1);
  fetch_catalog(build_plain_client(Settings{}).value(), catalogue.url("/apis.json"),
                milliseconds(4000), std::move(tx));
  auto got = rx.receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "API 线路清单获取失败：HTTP 404 (" + catalogue.url("/apis.json") + ")");
}

TEST(ApiRace, HangingCatalogueHostsGiveWayToTheBuiltinRaceWithinTheRealBounds) {
  HangingPeer hanging;
  TestServer alternate(testing_support::test_server_tls());
  serve(alternate, kProbePath, kSuccess);
  AppFixture f(race_settings({hanging.url("/apis.json", "https"), hanging.url("/apis.json")},
                             refused_host(), host_of(alternate), kCa));
  testing::internal::CaptureStdout();
  const SelectApiBaseReply r = run_select(f);
  const std::string out = testing::internal::GetCapturedStdout();
  expect_won(r, host_of(alternate), origin_of(alternate), kBuiltinMessage);
  EXPECT_TRUE(
      out.starts_with("api catalog unavailable, racing built-in origins: API 线路清单获取失败："))
      << out;
}

TEST(ApiRace, CatalogueErrorTextsWhenNeitherBuiltinOriginAnswers) {
  HangingPeer silent_alternate, hanging_catalogue;
  TestServer catalogue;
  const std::string url = catalogue.url("/apis.json");
  const RaceTimeouts quick{milliseconds(10000), milliseconds(200), milliseconds(200)};
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: the catalogue URL list is empty
    std::string expected;
    std::vector<std::string> urls;
  } cases[] = {
      {"http error", Answer{404, "{}"}, "API 线路清单获取失败：HTTP 404 (" + url + ")", {url}},
      {"not json", Answer{200, "{\"apis\":"}, "API 线路清单不是 JSON。（" + url + "）", {url}},
      {"duplicate key",
       Answer{200, R"({"apis":[{"origin":"https://a.test","origin":"https://b.test"}]})"},
       "API 线路清单不是 JSON。（" + url + "）",
       {url}},
      {"no lines", Answer{200, R"({"apis":[]})"}, "API 线路清单没有线路。（" + url + "）", {url}},
      {"no lines, unusable fallback",
       Answer{200, R"({"apis":[],"fallback":"ftp://x.test"})"},
       "API 线路清单没有线路。（" + url + "）",
       {url}},
      {"hanging host",
       std::nullopt,
       "API 线路清单获取失败：超时。",
       {hanging_catalogue.url("/apis.json")}},
      {"no catalogue address", std::nullopt, "API 线路清单获取失败：没有配置清单地址。", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) serve_all(catalogue, *c.answer);
    AppFixture f(race_settings(c.urls, refused_host(),
                               "127.0.0.1:" + std::to_string(silent_alternate.port())));
    testing::internal::CaptureStdout();
    const SelectApiBaseReply r = run_select(f, quick);
    const std::string out = testing::internal::GetCapturedStdout();
    expect_failed(r, c.expected + kBuiltinsSilent);
    EXPECT_EQ(out, "api catalog unavailable, racing built-in origins: " + c.expected + "\n");
    EXPECT_EQ(saved_base(f), "(none)");
  }
}

TEST(ApiRace, SixFailedFetchesEndTheCatalogueStageBeforeItsDeadline) {
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back("http://" + refused_host() + "/apis.json");
  AppFixture f(race_settings(urls, refused_host(), refused_host()));
  // Were the stage to wait for its deadline, the answer would not come within the test's wait.
  const RaceTimeouts no_deadline{milliseconds(4000), std::chrono::hours(1), milliseconds(4000)};
  const SelectApiBaseReply r = run_select(f, no_deadline);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("API 线路清单获取失败：")) << r.message;
  EXPECT_TRUE(r.message.ends_with(kBuiltinsSilent)) << r.message;
}

// A run time whose tasks with the given numbers (counted from 0 in the order they are spawned)
// throw instead of doing their work, as a task that fails deep inside would; what the task
// holds (a channel's sender) is released with it.
class FaultyRuntime : public TaskRuntime {
 public:
  explicit FaultyRuntime(std::set<int> doomed) : doomed_(std::move(doomed)) {}

  void spawn(std::function<void()> job) override {
    if (!doomed_.contains(spawned_++)) return TaskRuntime::spawn(std::move(job));
    TaskRuntime::spawn([held = std::move(job)] { throw std::runtime_error("injected fault"); });
  }

 private:
  const std::set<int> doomed_;
  std::atomic<int> spawned_{0};
};

TEST(ApiRace, ACatalogueFetchOrAProbeThatThrowsEndsOnlyItself) {
  TestServer first_origin, second_origin;
  serve(first_origin, kProbePath, kSuccess);
  serve(second_origin, kProbePath, kSuccess);
  const json doc = {{"apis",
                     {{{"id", "first"}, {"origin", origin_of(first_origin)}},
                      {{"id", "second"}, {"origin", origin_of(second_origin)}}}}};
  TestServer first_catalogue, second_catalogue;
  serve_all(first_catalogue, {200, doc.dump()});
  serve_all(second_catalogue, {200, doc.dump()});
  const Settings settings =
      race_settings({first_catalogue.url("/apis.json"), second_catalogue.url("/apis.json")},
                    refused_host(), refused_host());
  // Tasks 0 and 1 fetch the two catalogues, 2 and 3 probe the two origins.
  FaultyRuntime rt({0, 2});
  testing_support::TempDir dir;
  App app(settings, rt);
  AppState& state = app.install_state(std::make_unique<AppState>(dir.path(), std::nullopt));
  testing::internal::CaptureStdout();
  const SelectApiBaseReply r = select_api_base(app, state);
  testing::internal::GetCapturedStdout();
  expect_won(r, "second", origin_of(second_origin));

  // Every fetch and every probe failing that way leaves the built-in race, which fails here.
  FaultyRuntime all_fail({0, 1});
  App again(settings, all_fail);
  AppState& again_state = again.install_state(std::make_unique<AppState>(dir.path(), std::nullopt));
  const SelectApiBaseReply none = select_api_base(again, again_state);
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.message.ends_with(kBuiltinsSilent)) << none.message;
}

TEST(ApiRace, ASaturatedTaskPoolStillGetsAnAnswer) {
  // The task pool's thread ceiling: every thread then waits at the gate, so the catalogue
  // fetches and the racers queue behind them and do not start while the selection runs.
  constexpr int kCeiling = 1024;
  Gate gate;
  std::atomic<int> started{0};
  TaskRuntime rt;  // after the gate: its threads are joined before the gate goes
  for (int i = 0; i < kCeiling; ++i) {
    rt.spawn([&] {
      started.fetch_add(1);
      gate.wait();
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started.load() < kCeiling && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  testing_support::TempDir home;
  testing_support::FakeEnv env(home.path());
  App app(
      race_settings({"http://" + refused_host() + "/apis.json"}, refused_host(), refused_host()),
      rt);
  AppState state(home.path(), std::nullopt);
  const RaceTimeouts quick{milliseconds(200), milliseconds(200), milliseconds(200)};
  testing::internal::CaptureStdout();
  auto answer = std::async(std::launch::async, [&] { return select_api_base(app, state, quick); });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.open();  // also lets a selection that never answered finish, so the test can end
  const SelectApiBaseReply r = answer.get();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(started.load(), kCeiling);
  EXPECT_TRUE(answered);
  expect_failed(r, std::string("API 线路清单获取失败：超时。") + kBuiltinsSilent);
}

// --- The command ---------------------------------------------------------------------------------

TEST(ApiRace, CommandAnswersItsReplyAndNeverRejects) {
  {
    AppFixture f(race_settings({}, refused_host(), refused_host()));
    auto a = f.call("select_api_base");
    ASSERT_TRUE(a.resolved) << a.value;
    EXPECT_EQ(
        a.value,
        R"({"ok":false,"message":"API 线路清单获取失败：没有配置清单地址。 内置线路也没有响应。",)"
        R"("apiBase":"","winnerId":"","origin":""})");
  }
  {
    AppFixture f(race_settings({}, refused_host(), refused_host(), "/no/such/ca.pem"));
    auto a = f.call("select_api_base");
    ASSERT_TRUE(a.resolved) << a.value;
    EXPECT_EQ(a.json()["message"], "无法创建探测客户端：无法读取 CA 文件 /no/such/ca.pem。");
  }
}

}  // namespace
}  // namespace larkspan
