/*
 * Checks the metrics page by rendering it to text and comparing whole sample lines, so a changed
 * name, label or number format fails just like a wrong count. Requests go in through
 * ObserveRequest and are added up, while the gauges take their values from the SetSources
 * callbacks when the page is rendered.
 */
#include "tunnel_server/server_metrics.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zephlin::tunnel_server {
namespace {

// The line of one sample on the page, or "" when it is not there.
std::string Line(const std::string& page, const std::string& sample) {
  // The newline and the space pin the match to a full sample name, so a longer name containing
  // this one is not picked up.
  auto at = page.find("\n" + sample + " ");
  if (at == std::string::npos) return "";
  auto end = page.find('\n', at + 1);
  return page.substr(at + 1, end - at - 1);
}

TEST(ServerMetrics, CountsEachStatusInItsClass) {
  struct Case {
    unsigned status;
    const char* code;
  };
  // Values sit at the class edges: 499 and 500 split 4xx from 5xx, while 99 and 600 fall just
  // outside and count as other.
  const Case cases[] = {
      {101, "1xx"}, {200, "2xx"}, {0, "2xx"},  // no status set is sent as 200
      {204, "2xx"}, {301, "3xx"}, {404, "4xx"}, {499, "4xx"},
      {500, "5xx"}, {503, "5xx"}, {99, "other"}, {600, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh object per case keeps the expected counts at one and zero; classes without requests
    // must still be rendered.
    ServerMetrics m;
    m.ObserveRequest(c.status, 0, 0, 0.001);
    const std::string page = m.Page().Render();
    for (const char* code : {"1xx", "2xx", "3xx", "4xx", "5xx", "other"}) {
      const std::string sample = std::string("zephlin_server_public_requests_total{code=\"") + code + "\"}";
      EXPECT_EQ(Line(page, sample), sample + (code == std::string(c.code) ? " 1" : " 0"));
    }
  }
}

TEST(ServerMetrics, AddsBytesAndDurationsAndReadsGaugesAtRender) {
  ServerMetrics m;
  std::size_t tunnels = 2, open = 5;
  m.SetSources([&] { return tunnels; }, [&] { return open; });
  m.ObserveRequest(200, 10, 300, 0.02);
  m.ObserveRequest(200, 0, 7, 3.0);
  std::string page = m.Page().Render();
  EXPECT_EQ(Line(page, "zephlin_server_public_received_bytes_total"), "zephlin_server_public_received_bytes_total 10");
  EXPECT_EQ(Line(page, "zephlin_server_public_sent_bytes_total"), "zephlin_server_public_sent_bytes_total 307");
  EXPECT_EQ(Line(page, "zephlin_server_public_request_duration_seconds_count"),
            "zephlin_server_public_request_duration_seconds_count 2");
  // Buckets are cumulative: 0.02 fits under 0.025 but 3.0 does not, giving 1, while the bucket for
  // 5 holds both.
  EXPECT_EQ(Line(page, "zephlin_server_public_request_duration_seconds_bucket{le=\"0.025\"}"),
            "zephlin_server_public_request_duration_seconds_bucket{le=\"0.025\"} 1");
  EXPECT_EQ(Line(page, "zephlin_server_public_request_duration_seconds_bucket{le=\"5\"}"),
            "zephlin_server_public_request_duration_seconds_bucket{le=\"5\"} 2");
  EXPECT_EQ(Line(page, "zephlin_server_tunnels_connected"), "zephlin_server_tunnels_connected 2");
  EXPECT_EQ(Line(page, "zephlin_server_virtual_connections_open"), "zephlin_server_virtual_connections_open 5");
  tunnels = 0;
  open = 1;
  page = m.Page().Render();
  EXPECT_EQ(Line(page, "zephlin_server_tunnels_connected"), "zephlin_server_tunnels_connected 0");
  EXPECT_EQ(Line(page, "zephlin_server_virtual_connections_open"), "zephlin_server_virtual_connections_open 1");
}

}  // namespace
}  // namespace zephlin::tunnel_server
