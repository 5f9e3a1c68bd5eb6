// The TUN start checks on kernel log texts.
#include "netguard/tun_log.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

constexpr const char* kAdapter =
    "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[TUN] Tun adapter listening at: "
    "Meta([198.18.0.1/30]), mtu: 9000, auto route: true, auto redir: false, ip stack: mixed\"";

std::string error_line(const std::string& reason) {
  return "time=\"2026-01-01T00:00:00Z\" level=error msg=\"Start TUN listening error: " + reason;
}

TEST(FindTunStartError, TheLastErrorCountsUnlessTheAdapterCameUpAfterIt) {
  struct Case {
    std::string log;
    std::optional<std::string> message;
    bool ready;
  } cases[] = {
      {"", std::nullopt, false},
      {"Mixed(http+socks) proxy listening at: 127.0.0.1:7899\n", std::nullopt, false},
      {std::string(kAdapter) + "\n", std::nullopt, true},
      {"Start TUN listening error: configure tun interface: Access is denied.",
       "TUN 没有起来。需要管理员权限。configure tun interface: Access is denied."
       "内核已停止，网络未改动。",
       false},
      {error_line("open /dev/net/tun: operation not permitted\"") + "\n",
       "TUN 没有起来。需要管理员权限。open /dev/net/tun: operation not permitted"
       "内核已停止，网络未改动。",
       false},
      {"Start TUN listening error: Permission Denied",
       "TUN 没有起来。需要管理员权限。Permission Denied内核已停止，网络未改动。", false},
      {"Start TUN listening error: 拒绝访问。",
       "TUN 没有起来。需要管理员权限。拒绝访问。内核已停止，网络未改动。", false},
      // Nothing, blanks or only quotes after the marker.
      {"Start TUN listening error:", "TUN 没有起来。内核没有说明原因。内核已停止，网络未改动。",
       false},
      {"Start TUN listening error:   \t",
       "TUN 没有起来。内核没有说明原因。内核已停止，网络未改动。", false},
      {"Start TUN listening error: \"\"\"",
       "TUN 没有起来。内核没有说明原因。内核已停止，网络未改动。", false},
      // Quotes around the reason, with blanks around them, go.
      {"Start TUN listening error:  \"\" bad device \"\"\"  \r\n",
       "TUN 没有起来。bad device内核已停止，网络未改动。", false},
      // Error on line 3, adapter on line 5: the adapter came up afterwards.
      {"a\nb\nc\n" + error_line("busy") + "\nd\n" + kAdapter + "\n", std::nullopt, true},
      // Adapter on line 2, error on line 4.
      {"a\nb\n" + std::string(kAdapter) + "\nc\n" + error_line("busy") + "\n",
       "TUN 没有起来。busy内核已停止，网络未改动。", false},
      // Both markers on one line: the error counts.
      {std::string(kAdapter) + " Start TUN listening error: both\n",
       "TUN 没有起来。both内核已停止，网络未改动。", false},
      // Two errors: the later reason; an adapter between them does not clear the later one.
      {error_line("first") + "\n" + kAdapter + "\n" + error_line("second") + "\n",
       "TUN 没有起来。second内核已停止，网络未改动。", false},
      {error_line("first") + "\n" + error_line("second") + "\n" + kAdapter + "\n", std::nullopt,
       true},
      // The marker in another letter case is no marker.
      {"start tun listening error: x\n[tun] tun adapter listening at: Meta\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_tun_start_error(c.log), c.message) << c.log;
    EXPECT_EQ(tun_adapter_ready(c.log), c.ready) << c.log;
  }
}

}  // namespace
}  // namespace larkspan
