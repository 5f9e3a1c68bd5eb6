// KernelStatus: its JSON form and the failed form with its connection-log entry.
#include "kernel/status_record.h"

#include <gtest/gtest.h>

#include "app/conn_log.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

TEST(KernelStatusRecord, OffIsOneCompactLineWithNullCounts) {
  EXPECT_EQ(write_kernel_status(status_off()),
            R"({"ok":true,"relogin":false,"phase":"off","message":"","uploadBps":0,)"
            R"("downloadBps":0,"uploadTotal":0,"downloadTotal":0,"connectedAtMs":0,)"
            R"("proxyConnections":null,"directConnections":null,"memoryBytes":null,)"
            R"("dnsMode":""})");
}

TEST(KernelStatusRecord, OnCarriesEveryFigureAndUnescapedText) {
  KernelStatus s;
  s.phase = "on";
  s.message = "已连接。规则，流量走 127.0.0.1:7899。";
  s.upload_bps = 1;
  s.download_bps = 2;
  s.upload_total = 18446744073709551615u;
  s.download_total = 4;
  s.connected_at_ms = 1700000000123;
  s.proxy_connections = 5;
  s.direct_connections = 0;
  s.memory_bytes = 0;
  s.dns_mode = "Fake-IP";
  EXPECT_EQ(write_kernel_status(s),
            R"({"ok":true,"relogin":false,"phase":"on","message":"已连接。规则，流量走 )"
            R"(127.0.0.1:7899。","uploadBps":1,"downloadBps":2,)"
            R"("uploadTotal":18446744073709551615,"downloadTotal":4,)"
            R"("connectedAtMs":1700000000123,"proxyConnections":5,"directConnections":0,)"
            R"("memoryBytes":0,"dnsMode":"Fake-IP"})");
}

TEST(KernelStatusRecord, FailedKeepsItsBlanksAndLogsTheTrimmedMessage) {
  testing_support::TempDir dir;
  const KernelStatus s = status_failed(dir.path(), "  内核启动失败。 ");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message, "  内核启动失败。 ");
  const auto log = load_conn_log(dir.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "error");
  EXPECT_EQ(log[0].message, "内核启动失败。");

  const KernelStatus blank = conn_fail_reply(dir.path(), "");
  EXPECT_EQ(blank.phase, "failed");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(load_conn_log(dir.path()).size(), 1u) << "a blank message is not logged";
}

}  // namespace
}  // namespace larkspan
