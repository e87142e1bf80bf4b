/*
 * Exercises the counters through the switch that gates them, the label values that tell them
 * apart, and the text they render to. The switch, the counter families and the default registry
 * are shared by the whole process, so the tests that use them set the switch themselves and count
 * under label values of their own. The concurrency test builds a private family instead.
 */
#include "mux/metrics.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace zephlin::mux::metrics {
namespace {

TEST(MetricsTest, OnlyExactlyTrueTurnsTheSwitchOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{nullptr, false}, Case{"", false}, Case{"TRUE", false}, Case{"1", false},
                 Case{"true ", false}, Case{"true", true}}) {
    // Streaming a null char pointer is not allowed, so the unset case prints a placeholder.
    EXPECT_EQ(SwitchFromEnv(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(MetricsTest, SwitchedOffNothingMoves) {
  SetEnabled(false);
  IncSMTotalAddWS("off", false);
  AddSMTotalTransmitBytesOnWS("off", 100);
  IncSMTotalAddPeerAttempt("off");
  // The bool argument becomes the text "false" in the second label.
  EXPECT_EQ(TotalAddWS().Value({"off", "false"}), 0);
  EXPECT_EQ(TotalTransmitBytes().Value({"off"}), 0);
  EXPECT_EQ(TotalPeerAttempt().Value({"off"}), 0);
}

TEST(MetricsTest, CountsByLabelsAndRendersTheTextFormat) {
  SetEnabled(true);
  IncSMTotalAddWS("abc", false);
  IncSMTotalRemoveWS("abc", false);
  IncSMTotalAddWS("p1", true);
  IncSMTotalAddConnectionsForWS("abc", "tcp", "127.0.0.1:3000");
  AddSMTotalReceiveBytesOnWS("abc", 0);
  // Amounts add up and may be fractional: 0 + 12.5 is read back and rendered as 12.5.
  AddSMTotalReceiveBytesOnWS("abc", 12.5);
  EXPECT_EQ(TotalAddWS().Value({"abc", "false"}), 1);
  EXPECT_EQ(TotalRemoveWS().Value({"abc", "false"}), 1);
  EXPECT_EQ(TotalAddWS().Value({"p1", "true"}), 1);
  EXPECT_EQ(TotalReceiveBytes().Value({"abc"}), 12.5);

  Register();
  Register();  // once only
  auto& reg = DefaultRegistry();
  EXPECT_EQ(reg.Size(), 10u);
  EXPECT_TRUE(reg.Registered("session_server_total_peer_ws_disconnected"));
  auto text = reg.Render();
  EXPECT_NE(text.find("# HELP session_server_total_add_websocket_session Total count of added "
                      "websocket sessions\n# TYPE session_server_total_add_websocket_session counter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("session_server_total_add_connections{clientkey=\"abc\",proto=\"tcp\","
                      "addr=\"127.0.0.1:3000\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("session_server_total_receive_bytes{clientkey=\"abc\"} 12.5\n"), std::string::npos);
  // Registration order is the table's: the first family comes first, the never-counted last.
  EXPECT_LT(text.find("total_add_websocket_session"), text.find("total_remove_websocket_session"));
  EXPECT_LT(text.find("total_peer_ws_connected"), text.find("total_peer_ws_disconnected"));

  // A second family of the same name is refused.
  CounterVec dup("session_server_total_receive_bytes", "x", {"clientkey"});
  // A true result means refusal here, not success.
  EXPECT_TRUE(reg.Register(&dup));
  SetEnabled(false);
}

TEST(MetricsTest, ConcurrentCountsAddUp) {
  // Inc on the family itself bypasses the switch, which the test above leaves off.
  CounterVec c("t", "h", {"k"});
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) c.Inc({"same"});
    });
  }
  for (auto& t : ts) t.join();
  // Four threads add 10000 each to one label set, so a lost update, or a second entry made for
  // "same", would show as less than 40000.
  EXPECT_EQ(c.Value({"same"}), 40000);
  // Label values are escaped in the exposition.
  c.Inc({"a\"b\\c\nd"});
  EXPECT_NE(c.Render().find("t{k=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos) << c.Render();
}

}  // namespace
}  // namespace zephlin::mux::metrics
