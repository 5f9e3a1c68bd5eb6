// The fake panel's notices, traffic log, support tickets and invitations. Every path answers
// only an Authorization of a login (else 401), like /user/getSubscribe. Each list is paged by
// the request's "current" (page 1 when absent; in the encrypted form the notices' page number
// comes inside the encrypted parameter q), and a test can make single pages fail:
//
//   panel.board().set_notices(json::array({...}), /*per_page=*/10);
//   panel.board().fail_page("/user/notice/fetch", 3, {.kind = PageFault::Kind::Status});
//   panel.board().set_traffic_log(records, /*paged=*/true);
//
// The contents start with a small sample of each (notices with HTML, entities, a script and a
// pop-up tag; traffic of the last days; one open and one closed ticket; an invitation code with
// commission records), so the program can be tried by hand.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_panel {

class FakePanel;
struct Recorded;

/// A scripted failure of one page of one endpoint.
struct PageFault {
  enum class Kind {
    /// HTTP `status` with {status: "fail", message}.
    Status,
    /// HTTP 200 with {status: "fail", message}.
    Fail,
    /// HTTP 401.
    Unauthorized,
    /// HTTP 200 with an HTML body.
    NonJson,
    /// The connection is closed in the middle of the body: a transport error at the client.
    Drop,
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string message = "服务器开小差了";
  /// How many requests of that page it applies to; negative for all.
  int times = -1;
};

class BoardRoutes {
 public:
  explicit BoardRoutes(FakePanel& panel);

  /// The endpoint a wire path is served as (plain, or the digest path under `password`), or
  /// empty when it is none of these routes.
  static std::string resolve(const std::string& wire, const std::string& password);

  /// Answers the request when the endpoint is one of these routes; false otherwise.
  bool serve(const std::string& endpoint, const Recorded& rec, httplib::Response& res,
             bool encrypt);

  /// The notice entries (raw panel objects, served as they are), `per_page` a page. `total`
  /// is sent as the top-level "total" unless it is null.
  void set_notices(nlohmann::json entries, int per_page = 5, nlohmann::json total = nullptr);

  /// The traffic records (raw panel objects). Unpaged: every record in "data", no paging
  /// members. Paged: `per_page` records a page (or the request's page_size), with "total"
  /// (the record count unless given), "current_page" and "per_page".
  void set_traffic_log(nlohmann::json records, bool paged, int per_page = 50,
                       std::optional<std::int64_t> total = std::nullopt);

  /// Replaces the tickets (raw panel objects with their "message" list); new tickets get ids
  /// above the greatest one.
  void set_tickets(nlohmann::json tickets);
  /// A ticket as stored now (with its messages), or null.
  nlohmann::json ticket(std::int64_t id) const;

  /// The "data" of /user/invite/fetch.
  void set_invite(nlohmann::json data);
  /// The "data" of /user/invite/save; a true one also adds a fresh code to the invitation
  /// data (unless `after_save` gives the data to serve from then on).
  void set_invite_save(nlohmann::json reply_data,
                       std::optional<nlohmann::json> after_save = std::nullopt);
  /// The "data" of /user/comm/config (by default {"app_url": the panel's origin + "/"}).
  void set_user_config(nlohmann::json data);
  /// The "data" of /guest/comm/config; without it the panel's plain guest configuration (which
  /// has no app_url) is served.
  void set_guest_config(nlohmann::json data);
  /// The commission records of /user/invite/details, paged like the traffic log; "total" is
  /// the record count unless given (null sends none).
  void set_commission(nlohmann::json records, nlohmann::json total = "count");

  /// Makes page `page` (1 for the first) of an endpoint fail.
  void fail_page(const std::string& endpoint, int page, PageFault fault);
  void clear_page_faults();

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  bool authorized(const Recorded& rec) const;
  int page_of(const Recorded& rec) const;
  std::optional<PageFault> take_page_fault(const std::string& endpoint, int page);
  Reply answer(const std::string& endpoint, const Recorded& rec, int page);
  Reply ticket_answer(const std::string& endpoint, const Recorded& rec);
  Reply invite_answer(const std::string& endpoint, int page);

  FakePanel* panel_;
  mutable std::mutex mu_;
  nlohmann::json notices_;
  int notices_per_page_ = 5;
  nlohmann::json notices_total_;
  std::optional<nlohmann::json> traffic_;
  bool traffic_paged_ = false;
  int traffic_per_page_ = 50;
  std::optional<std::int64_t> traffic_total_;
  nlohmann::json tickets_;
  nlohmann::json invite_;
  nlohmann::json invite_save_ = true;
  std::optional<nlohmann::json> invite_after_save_;
  std::optional<nlohmann::json> user_config_;
  std::optional<nlohmann::json> guest_config_;
  nlohmann::json commission_;
  nlohmann::json commission_total_ = "count";
  std::map<std::pair<std::string, int>, std::vector<PageFault>> page_faults_;
  std::int64_t clock_ = 1'700'000'000;
};

}  // namespace fake_panel
