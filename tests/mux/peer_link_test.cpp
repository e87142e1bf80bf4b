/*
 * Runs real endpoints behind local HTTP harnesses and checks how siblings link up, tell each other
 * about their clients and carry dials across. The fixture owns the IO pool, an echo server as the
 * dial target, and up to two nodes. A dial made on one node travels over the peer link, is
 * resolved to a client session on the other node, and ends at the echo server. Other tests look at
 * the network format of such dials, at token checks and at the retry loop. Work runs on pool
 * threads, so results are polled for or awaited with a limit.
 */
#include "mux/peer_link.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/refusing_port.hpp"
#include "support/http_harness.hpp"
#include "mux/metrics.hpp"
#include "mux/endpoint.hpp"
#include "mux/session_manager.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace zephlin::testing;
using namespace std::chrono_literals;

// Admits a request that names a client and takes the header's value as the client key. Peer
// headers mean nothing to it, so a sibling can get in only through a peer record.
AuthResult ClientsOnly(HttpRequest& r) {
  auto it = r.head.find("X-Client-Id");
  if (it == r.head.end()) return {"", false, {}};
  return {std::string(it->value()), true, {}};
}

struct Node {
  EndpointPtr server;
  std::unique_ptr<HttpHarness> http;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No ping falls due within a test, while a failed peer dial is repeated quickly enough to
    // watch.
    settings_.pingInterval = 1h;
    settings_.retryWait = 50ms;
    metrics::SetEnabled(true);
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_}) {
      // Tests with a single node, or with none, leave the other slots empty.
      if (n->http) n->http.reset();
    }
  }

  // Identity, token and executor are in place before the harness exists, so no request reaches a
  // half-configured endpoint. The handler holds its own pointer to the endpoint.
  Node MakeNode(const std::string& id, const std::string& token) {
    Node n;
    n.server = Endpoint::New(ClientsOnly, DefaultErrorWriter, settings_);
    n.server->PeerID = id;
    n.server->PeerToken = token;
    n.server->SetExecutor(pool_.Ex());
    n.http = std::make_unique<HttpHarness>(pool_.Io(), [s = n.server](ResponseWriter& w, HttpRequest& r) {
      return s->ServeHTTP(w, r);
    });
    return n;
  }

  // Returns the echoed text, or the failure as text, so one comparison covers both outcomes.
  std::string EchoThrough(zephlin::Dialer dial, const std::string& msg) {
    return pool_.Run(testing::EchoThrough(std::move(dial), echo_.Address(), msg), kMaxWait);
  }

  Settings settings_;
  LogCapture logs_;
  // Declared before the echo server and the nodes, which use it and are therefore destroyed first.
  IoPool pool_;
  EchoServer echo_{pool_.Io()};
  Node a_, b_;
};

TEST_F(PeerTest, ClientOnOneServerIsReachableThroughItsPeer) {
  a_ = MakeNode("A", "token-of-A");
  b_ = MakeNode("B", "token-of-B");
  // Each record holds the token the sibling presents when it connects here.
  a_.server->AddPeer(b_.http->Url(), "B", "token-of-B");
  b_.server->AddPeer(a_.http->Url(), "A", "token-of-A");
  // Each side files the link its sibling dialled under the sibling's ID, so both directions must
  // be up.
  ASSERT_TRUE(Eventually([&] { return b_.server->Sessions().PeerSessions("A").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return a_.server->Sessions().PeerSessions("B").size() == 1; }));

  // A tunnel client connected to A only.
  http::fields headers;
  headers.set("X-Client-Id", "c1");
  auto dialed = pool_.Run(DialWebsocket(pool_.Ex(), WebsocketDialer{}, a_.http->Url(), headers), kMaxWait);
  ASSERT_FALSE(dialed.err) << dialed.err.Text();
  auto client = Session::NewClientSession([](const std::string&, const std::string&) { return true; }, dialed.ws,
                                          settings_);
  // The client answers dials only while its serve loop runs; the future is collected at the end.
  auto served = pool_.Start(
      asio::co_spawn(client->get_executor(), client->Serve(Context::Background()), asio::use_awaitable));

  ASSERT_TRUE(Eventually([&] { return b_.server->HasSession("c1"); }));
  EXPECT_TRUE(b_.server->Sessions().ClientSessions("c1").empty());  // only reported, not filed
  // B has no session of its own for c1, so it sends the dial over the link with network "c1::tcp";
  // A splits off the key and dials through the client's session.
  EXPECT_EQ(EchoThrough(b_.server->Dialer("c1"), "across the siblings"), "across the siblings");

  CloseOn(*dialed.ws->next_layer().Get());
  ASSERT_TRUE(Eventually([&] { return !b_.server->HasSession("c1"); }));
  EXPECT_EQ(EchoThrough(b_.server->Dialer("c1"), "gone"), "dial error: failed to find Session for client c1");
  // The counter outlives a single test, hence a lower bound.
  EXPECT_GE(metrics::TotalPeerConnected().Value({"B"}), 1.0);
  // Removing a peer stops its dial loop, not the link being served: dropping the sessions ends
  // the links, and the loops then see that they were removed.
  a_.server->RemovePeer("B");
  b_.server->RemovePeer("A");
  a_.server->CloseAllSessions();
  b_.server->CloseAllSessions();
  ASSERT_EQ(served.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_EQ(served.get().status, 400);
}

// The network must read key::proto. Without the separator it is rejected as malformed; an empty
// key passes that check and fails at the session lookup, as an unknown key does. The manager holds
// no sessions, so the address is never dialled.
TEST_F(PeerTest, PeerDialFunctionNeedsAClientKeyInTheNetwork) {
  auto sessions = std::make_shared<SessionManager>();
  auto dial = PeerDialFunction(sessions);
  struct Case {
    const char* network;
    const char* err;
  };
  const Case cases[] = {
      {"tcp", "invalid clientKey/proto: tcp"},
      {"", "invalid clientKey/proto: "},
      {"ghost::tcp", "failed to find Session for client ghost"},
      {"::tcp", "failed to find Session for client "},
  };
  for (const auto& c : cases) {
    auto r = pool_.Run(dial(c.network, "127.0.0.1:1", DeadlineIn(kMaxWait)), kMaxWait);
    EXPECT_EQ(r.err.Text(), c.err) << c.network;
    EXPECT_FALSE(r.conn);
  }
}

TEST_F(PeerTest, PeerRecordsDecideWhichTokenIsAccepted) {
  a_ = MakeNode("A", "tok");
  // A plain GET without upgrade headers: a complaint about the missing upgrade shows that
  // authentication was passed.
  const std::string request = "GET /tunnel HTTP/1.1\r\nHost: h\r\nX-API-Tunnel-ID: sib\r\nX-API-Tunnel-Token: first\r\n\r\n";
  const std::string asPeer =
      "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
  auto bodyOf = [&] { return RawBody(RawExchange(a_.http->Address(), request, kMaxWait)); };

  EXPECT_EQ(bodyOf(), "failed authentication");  // no record yet: the authorizer refuses
  // The sibling's URL is down; its dial loop only retries in the background.
  a_.server->AddPeer("ws://127.0.0.1:1/tunnel", "sib", "first");
  // The complaint appears twice, once by itself and once inside the line that names the host, here
  // the peer's ID.
  EXPECT_EQ(bodyOf(), asPeer + "Error during upgrade for host [sib]: " + asPeer);
  // Adding the same ID again replaces the record, so the request's token "first" no longer matches
  // "second" and the refusal returns.
  a_.server->AddPeer("ws://127.0.0.1:1/tunnel", "sib", "second");
  EXPECT_EQ(bodyOf(), "failed authentication");
  a_.server->RemovePeer("sib");
  EXPECT_EQ(logs_.Count({"\"msg\":\"Adding peer ws://127.0.0.1:1/tunnel, sib\""}), 2u);
  EXPECT_EQ(logs_.Count({"\"msg\":\"Removing peer sib\""}), 1u);
  a_.server->RemovePeer("unknown");
  // Still the one record from "sib": removing an unknown peer logs nothing.
  EXPECT_EQ(logs_.Count({"Removing peer"}), 1u);
}

TEST_F(PeerTest, ServerWithoutIdentityAddsNoPeers) {
  auto s = Endpoint::New(ClientsOnly, DefaultErrorWriter, settings_);
  s->SetExecutor(pool_.Ex());
  // PeerToken stays unset; an ID alone is not enough to take part in peering.
  s->PeerID = "only-id";
  s->AddPeer("ws://127.0.0.1:1/tunnel", "x", "t");
  EXPECT_EQ(logs_.Count({"Adding peer"}), 0u);
}

TEST_F(PeerTest, SiblingThatIsDownIsRetriedAndCounted) {
  a_ = MakeNode("A", "tok");
  zephlin::testing::RefusingPort down;
  const std::string downUrl = "ws://" + down.Address() + "/tunnel";
  const double before = metrics::TotalPeerAttempt().Value({"down"});
  a_.server->AddPeer(downUrl, "down", "t");
  const std::vector<std::string> failure = {"\"msg\":\"Failed to connect to peer " + downUrl + " [local ID=A]: dial tcp",
                                            "Connection refused"};
  // A second failure record can only come from a retry.
  ASSERT_TRUE(Eventually([&] { return logs_.Count(failure) >= 2; }));
  a_.server->RemovePeer("down");
  // The loop may have begun a further attempt before it was removed, so the count is at least two
  // higher.
  EXPECT_GE(metrics::TotalPeerAttempt().Value({"down"}), before + 2);
  EXPECT_EQ(metrics::TotalPeerConnected().Value({"down"}), 0.0);
}

}  // namespace
}  // namespace zephlin::mux
