#pragma once
// Test support for the multiplexer core: an io thread pool, websocket pairs over loopback TCP
// (kernel-chosen ports, each socket on its own strand), session pairs, a raw websocket peer
// for sending hand-made frames, and small TCP upstreams.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "net/tcp_stream.hpp"
#include "support/close_on.hpp"
#include "support/io_pool.hpp"
#include "support/wait.hpp"
#include "mux/message.hpp"
#include "mux/session.hpp"
#include "mux/interfaces.hpp"

namespace zephlin::mux::testing {

using zephlin::testing::CloseOn;
using zephlin::testing::Eventually;
using zephlin::testing::IoPool;
using zephlin::testing::kMaxWait;

using tcp = asio::ip::tcp;
using asio::use_awaitable;
namespace websocket = boost::beast::websocket;

// n bytes from a seeded generator: the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Two ends of one websocket over loopback TCP.
struct WsPair {
  WebSocketPtr server;  // accepted end
  WebSocketPtr client;  // dialling end
};

asio::awaitable<WsPair> MakeWsPair(asio::io_context& io);

// Runs Serve on a session's strand; the future holds its result.
std::future<ServeResult> StartServe(const SessionPtr& s, ContextPtr ctx = Context::Background());

// An accepting-end session (client key "abc", session key 42) and a client session joined by
// one websocket, both serving. Going out of scope it ends what is still running: the websocket
// is closed, both loops are awaited and both sessions closed, as their owners would.
struct SessionPair {
  SessionPair() = default;
  SessionPair(SessionPair&&) = default;
  SessionPair& operator=(SessionPair&&) = delete;
  ~SessionPair() {
    if (ws.client) CloseOn(*ws.client->next_layer().Get());
    for (auto* f : {&serverDone, &clientDone}) {
      if (f->valid()) { EXPECT_EQ(f->wait_for(kMaxWait), std::future_status::ready) << "a session still serving"; }
    }
    if (server) server->Close();
    if (client) client->Close();
  }

  WsPair ws;
  SessionPtr server;
  SessionPtr client;
  std::future<ServeResult> serverDone, clientDone;
};

SessionPair MakeSessionPair(IoPool& pool, ConnectAuthorizer auth =
                                              [](const std::string&, const std::string&) { return true; },
                            const Settings& settings = {});

// A bare websocket end that the test drives by hand: writes frames, reads what arrives.
class RawPeer {
 public:
  explicit RawPeer(WebSocketPtr ws);

  // Sends and reads run on the websocket's strand whatever executor the caller is on: the
  // socket beneath is closed there (CloseOn) while a sender may still be at work.
  asio::awaitable<error_code> Send(FrameBuffer frame, bool binary = true);
  asio::awaitable<error_code> Send(std::int64_t id, std::int64_t connID, std::int64_t kind,
                                   std::string_view payload);

  struct Frame {
    error_code ec;
    std::int64_t connID = 0, kind = 0;
    std::string proto, address, payload;
    std::int64_t credit = 0;  // CREDIT
  };
  // The next frame the session sent; its payload whole (DATA) or as the error text (ERROR).
  asio::awaitable<Frame> Next();
  WebSocket& Ws() { return *ws_; }

 private:
  asio::awaitable<error_code> DoSend(FrameBuffer frame, bool binary);
  asio::awaitable<Frame> DoNext();

  WebSocketPtr ws_;
  boost::beast::flat_buffer buf_;
};

// Reads a stream to its end; returns the bytes and the code that ended it.
asio::awaitable<std::pair<std::string, error_code>> ReadAll(ByteStream& s);

asio::awaitable<error_code> WriteAll(ByteStream& s, std::string_view data);

// A TCP listener on a kernel-chosen loopback port whose connections are handed to `serve`.
class Upstream {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<TcpStream>)>;
  Upstream(asio::io_context& io, Serve serve);
  ~Upstream();
  const std::string& Address() const { return address_; }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve);
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::string address_;
};

// An upstream that echoes every byte back until its client closes.
Upstream::Serve Echo();

}  // namespace zephlin::mux::testing
