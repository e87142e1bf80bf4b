#include "mux/session_manager.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "mux/metrics.hpp"
#include "support/wait.hpp"

namespace zephlin::mux {
namespace {

using namespace zephlin::testing;
using namespace std::chrono_literals;

// One filed session and the client session at the far end of its websocket, both serving.
// The far end records every dial it is asked for instead of dialling. Going out of scope it
// ends the tunnel as its owners would: both ends of the websocket closed, both loops awaited,
// the filed session taken out of the manager (as the endpoint does) and the far one closed.
struct Linked {
  Linked() = default;
  Linked(Linked&&) = default;
  Linked& operator=(Linked&&) = delete;
  ~Linked() {
    if (!far) return;  // moved from
    CloseOn(*farWs->next_layer().Get());
    CloseOn(*filedWs->next_layer().Get());
    EXPECT_EQ(filedServed.wait_for(kMaxWait), std::future_status::ready) << "the filed session still serving";
    EXPECT_EQ(farServed.wait_for(kMaxWait), std::future_status::ready) << "the far session still serving";
    manager->Remove(filed);
    far->Close();
  }

  SessionManager* manager = nullptr;
  SessionPtr filed;
  SessionPtr far;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  WebSocketPtr filedWs, farWs;
  std::future<ServeResult> filedServed;
  std::shared_future<ServeResult> farServed;
  std::vector<std::string> Asked() {
    std::lock_guard lock(*mu);
    return *asked;
  }
};

class Recorder final : public SessionListener {
 public:
  void SessionAdded(const std::string& k, std::int64_t s) override { events.push_back("+" + k + "/" + std::to_string(s)); }
  void SessionRemoved(const std::string& k, std::int64_t s) override { events.push_back("-" + k + "/" + std::to_string(s)); }
  std::vector<std::string> events;  // written under the manager's lock
};

asio::awaitable<DialResult> Refuse() { co_return DialResult{nullptr, Error::New("recorded")}; }

std::string Name(const std::string& key, const SessionPtr& s) { return key + "/" + std::to_string(s->SessionKey()); }

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { metrics::SetEnabled(true); }

  static Settings QuietSettings() {
    Settings s;
    s.pingInterval = 1h;
    return s;
  }
  void TearDown() override { pool_.Stop(); }

  Linked Add(const std::string& key, bool peer) {
    Linked l;
    auto pair = MakeWsPair(pool_, kMaxWait);
    l.manager = &manager_;
    l.filedWs = pair.accepted;
    l.filed = manager_.Add(key, pair.accepted, peer);
    l.far = Session::NewClientSession([](const std::string&, const std::string&) { return true; }, pair.dialed,
                                      QuietSettings());
    l.far->SetDialer([asked = l.asked, mu = l.mu](std::string network, std::string address, Deadline) {
      {
        std::lock_guard lock(*mu);
        asked->push_back(network + " " + address);
      }
      return Refuse();
    });
    l.filedServed = pool_.Start(asio::co_spawn(l.filed->get_executor(), l.filed->Serve(Context::Background()),
                                              asio::use_awaitable));
    l.farWs = pair.dialed;
    l.farServed = pool_.Start(asio::co_spawn(l.far->get_executor(), l.far->Serve(Context::Background()),
                                            asio::use_awaitable))
                      .share();
    return l;
  }

  // Dials through the manager for key; "dialled" when the CONNECT went out.
  std::string DialVia(const std::string& key) {
    auto [dial, err] = manager_.GetDialer(key);
    if (err) return err.Text();
    auto r = pool_.Run(dial("tcp", "10.0.0.1:80", DeadlineIn(kMaxWait)), kMaxWait);
    if (r.err) return r.err.Text();
    r.conn->Close();
    return "dialled";
  }

  LogCapture logs_;
  IoPool pool_;
  SessionManager manager_{QuietSettings()};
};

TEST_F(SessionManagerTest, OldestSessionOfAKeyServesUntilItIsRemoved) {
  auto first = Add("k", false);
  auto second = Add("k", false);
  ASSERT_EQ(DialVia("k"), "dialled");
  ASSERT_TRUE(Eventually([&] { return first.Asked().size() == 1; }));
  EXPECT_EQ(first.Asked()[0], "tcp 10.0.0.1:80");
  EXPECT_TRUE(second.Asked().empty());

  manager_.Remove(first.filed);
  ASSERT_EQ(DialVia("k"), "dialled");
  ASSERT_TRUE(Eventually([&] { return second.Asked().size() == 1; }));
  EXPECT_EQ(first.Asked().size(), 1u);

  manager_.Remove(second.filed);
  EXPECT_EQ(DialVia("k"), "failed to find Session for client k");
  EXPECT_EQ(manager_.KeyCount(), 0u);
}

TEST_F(SessionManagerTest, PeerReportedKeysAreDialledWithTheKeyInTheNetwork) {
  auto link = Add("sibling", true);
  // The sibling announces a session of client K; this server then reaches K through it.
  link.far->SessionAdded("K", 5);
  ASSERT_TRUE(Eventually([&] { return !manager_.GetDialer("K").second; }));
  ASSERT_EQ(DialVia("K"), "dialled");
  ASSERT_TRUE(Eventually([&] { return link.Asked().size() == 1; }));
  EXPECT_EQ(link.Asked()[0], "K::tcp 10.0.0.1:80");

  // A direct session for the key wins over the peer.
  auto direct = Add("K", false);
  ASSERT_EQ(DialVia("K"), "dialled");
  ASSERT_TRUE(Eventually([&] { return direct.Asked().size() == 1; }));
  EXPECT_EQ(direct.Asked()[0], "tcp 10.0.0.1:80");
  EXPECT_EQ(link.Asked().size(), 1u);

  // Once the direct session is gone and the sibling withdrew K, nothing serves it.
  manager_.Remove(direct.filed);
  link.far->SessionRemoved("K", 5);
  ASSERT_TRUE(Eventually([&] { return link.filed->RemoteClientCount("K") == 0; }));
  EXPECT_EQ(DialVia("K"), "failed to find Session for client K");
}

TEST_F(SessionManagerTest, ListenersLearnExistingSessionsThenLaterOnes) {
  auto c1 = Add("k", false);
  auto c2 = Add("k", false);
  auto p = Add("p", true);
  auto rec = std::make_shared<Recorder>();
  manager_.AddListener(rec);
  manager_.AddListener(rec);  // a listener stands in the set once
  ASSERT_EQ(rec->events.size(), 6u);  // each addListener replays; the set still holds it once
  EXPECT_EQ(rec->events[0], "+" + Name("k", c1.filed));
  EXPECT_EQ(rec->events[1], "+" + Name("k", c2.filed));
  EXPECT_EQ(rec->events[2], "+" + Name("p", p.filed));

  rec->events.clear();
  auto c3 = Add("other", false);
  manager_.Remove(c1.filed);
  ASSERT_EQ(rec->events.size(), 2u);  // told once, not twice
  EXPECT_EQ(rec->events[0], "+" + Name("other", c3.filed));
  EXPECT_EQ(rec->events[1], "-" + Name("k", c1.filed));

  manager_.RemoveListener(rec);
  rec->events.clear();
  Add("after", false);
  manager_.Remove(c2.filed);
  EXPECT_TRUE(rec->events.empty());
}

TEST_F(SessionManagerTest, CountersFollowAddAndRemoveButNotTheBulkClose) {
  auto addCount = [](const char* key, const char* peer) { return metrics::TotalAddWS().Value({key, peer}); };
  auto removeCount = [](const char* key, const char* peer) { return metrics::TotalRemoveWS().Value({key, peer}); };
  const double addBefore = addCount("m", "false"), removeBefore = removeCount("m", "false");
  const double peerAddBefore = addCount("mp", "true");

  auto c = Add("m", false);
  auto p = Add("mp", true);
  EXPECT_EQ(addCount("m", "false"), addBefore + 1);
  EXPECT_EQ(addCount("mp", "true"), peerAddBefore + 1);
  manager_.Remove(c.filed);
  EXPECT_EQ(removeCount("m", "false"), removeBefore + 1);
  manager_.Remove(c.filed);  // not filed any more: nothing counted
  EXPECT_EQ(removeCount("m", "false"), removeBefore + 1);

  auto rec = std::make_shared<Recorder>();
  manager_.AddListener(rec);
  rec->events.clear();
  const double peerRemoveBefore = removeCount("mp", "true");
  manager_.RemoveAllSessions();
  EXPECT_EQ(removeCount("mp", "true"), peerRemoveBefore);
  ASSERT_EQ(rec->events, std::vector<std::string>{"-" + Name("mp", p.filed)});
  // The endpoint's late removal finds nothing, counts nothing and tells nobody.
  manager_.Remove(p.filed);
  EXPECT_EQ(removeCount("mp", "true"), peerRemoveBefore);
  EXPECT_EQ(rec->events.size(), 1u);
}

// However a session leaves (removed, removed again, dropped with all others and then removed
// by its endpoint once its serve loop ends), listeners hear of its removal exactly once.
TEST_F(SessionManagerTest, EachSessionIsReportedRemovedOnce) {
  auto rec = std::make_shared<Recorder>();
  manager_.AddListener(rec);
  std::vector<std::string> want;
  {
    auto twice = Add("twice", false);
    auto dropped = Add("dropped", false);
    auto droppedPeer = Add("dropped-peer", true);
    for (auto* l : {&twice, &dropped, &droppedPeer}) want.push_back("-" + Name(l->filed->ClientKey(), l->filed));
    manager_.Remove(twice.filed);
    manager_.Remove(twice.filed);
    manager_.RemoveAllSessions();
    manager_.RemoveAllSessions();
    // Leaving the scope ends each tunnel and removes its session as the endpoint does.
  }
  std::vector<std::string> removed;
  for (const auto& e : rec->events) {
    if (e.front() == '-') removed.push_back(e);
  }
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
}

TEST_F(SessionManagerTest, RemoveAllSessionsClosesEveryWebsocketAndLogsTheTotals) {
  auto a1 = Add("a", false);
  auto a2 = Add("a", false);
  auto p = Add("p", true);
  manager_.RemoveAllSessions();
  EXPECT_EQ(manager_.KeyCount(), 0u);
  for (auto* l : {&a1, &a2, &p}) {
    ASSERT_EQ(l->farServed.wait_for(kMaxWait), std::future_status::ready);
    ServeResult r = l->farServed.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err.Code(), boost::beast::websocket::error::closed);
    EXPECT_TRUE(r.err.Text().starts_with("websocket: close 1000 (normal)")) << r.err.Text();
  }
  EXPECT_FALSE(logs_.WaitFor({"\"msg\":\"Removed all sessions\"", "\"total_sessions\":2", "\"errors_during_close\":0"},
                            kMaxWait)
                   .empty());
  EXPECT_EQ(logs_.Count({"\"msg\":\"Prepare to remove all sessions\""}), 1u);
}

TEST_F(SessionManagerTest, RemoveAllSessionsOnEmptyTablesStillLogsBothRecords) {
  manager_.RemoveAllSessions();
  EXPECT_EQ(logs_.Count({"\"msg\":\"Prepare to remove all sessions\""}), 1u);
  EXPECT_EQ(logs_.Count({"\"msg\":\"Removed all sessions\"", "\"total_sessions\":0", "\"errors_during_close\":0"}), 1u);
}

TEST(SessionKey, IsNonNegativeAndVaries) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 64; ++i) {
    auto k = NewSessionKey();
    EXPECT_GE(k, 0);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zephlin::mux
