/*
 * Joins two websocket ends over loopback TCP and puts sessions or a hand-driven peer on them, with
 * small TCP upstreams to connect to. MakeSessionPair finishes the websocket handshake first, then
 * creates both sessions and starts their Serve loops, whose futures SessionPair waits for when it
 * is destroyed. RawPeer takes the place of one session and moves each send and read onto the
 * websocket's strand. Upstream accepts connections until it is destroyed and hands each stream to
 * its serve function.
 */
#include "support/mux_fixture.hpp"
#include "mux/tunnel_stream.hpp"

namespace zephlin::mux::testing {

asio::awaitable<WsPair> MakeWsPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  // Both lambdas capture locals by reference, which holds because this coroutine stays suspended
  // until the two sides are done.
  auto serverSide = [&]() -> asio::awaitable<WebSocketPtr> {
    auto sock = co_await acceptor.async_accept(asio::make_strand(io), use_awaitable);
    auto ws = MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_accept(use_awaitable);
    co_return ws;
  };
  auto clientSide = [&]() -> asio::awaitable<WebSocketPtr> {
    tcp::socket sock(asio::make_strand(io));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                use_awaitable);
    auto ws = MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_handshake("127.0.0.1", "/tunnel", use_awaitable);
    co_return ws;
  };
  using namespace asio::experimental::awaitable_operators;
  // The sides must run together, since neither handshake can complete without the other. If one
  // throws, the other is cancelled and the exception reaches the caller.
  auto [s, c] = co_await (serverSide() && clientSide());
  co_return WsPair{s, c};
}

std::future<ServeResult> StartServe(const SessionPtr& s, ContextPtr ctx) {
  return asio::co_spawn(s->get_executor(), s->Serve(std::move(ctx)), asio::use_future);
}

SessionPair MakeSessionPair(IoPool& pool, ConnectAuthorizer auth, const Settings& settings) {
  SessionPair p;
  // Blocks the calling thread until both handshakes are done, so call this from the test's thread
  // and not from the pool.
  p.ws = pool.Run(MakeWsPair(pool.Io()));
  p.server = Session::NewSession(42, "abc", p.ws.server, settings);
  p.client = Session::NewClientSession(std::move(auth), p.ws.client, settings);
  p.serverDone = StartServe(p.server);
  p.clientDone = StartServe(p.client);
  return p;
}

RawPeer::RawPeer(WebSocketPtr ws) : ws_(std::move(ws)) {
  ws_->binary(true);
  // Zero turns off Beast's message size limit, so large frames are not refused here.
  ws_->read_message_max(0);
}

asio::awaitable<error_code> RawPeer::Send(FrameBuffer frame, bool binary) {
  co_return co_await asio::co_spawn(ws_->get_executor(), DoSend(std::move(frame), binary), use_awaitable);
}

asio::awaitable<error_code> RawPeer::DoSend(FrameBuffer frame, bool binary) {
  // Set on every send, because the mode sticks to the websocket and a text frame would otherwise
  // change the ones after it. Beast allows one write at a time, so await each Send before starting
  // another.
  ws_->binary(binary);
  auto [ec, n] = co_await ws_->async_write(asio::buffer(frame.data(), frame.size()),
                                           asio::as_tuple(use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> RawPeer::Send(std::int64_t id, std::int64_t connID, std::int64_t kind,
                                          std::string_view payload) {
  // Encoding happens when the coroutine is awaited, not when it is created, so the payload's bytes
  // must live until then.
  co_return co_await Send(Message::Encode(id, connID, kind, payload));
}

asio::awaitable<RawPeer::Frame> RawPeer::Next() {
  co_return co_await asio::co_spawn(ws_->get_executor(), DoNext(), use_awaitable);
}

asio::awaitable<RawPeer::Frame> RawPeer::DoNext() {
  Frame f;
  // async_read appends to the buffer, so the previous message is dropped first or the two would be
  // parsed as one. The returned Frame holds strings of its own and survives this.
  buf_.consume(buf_.size());
  auto [ec, n] = co_await ws_->async_read(buf_, asio::as_tuple(use_awaitable));
  f.ec = ec;
  if (ec) co_return f;
  auto [m, err] = Message::NewServerMessage(buf_.data().data(), buf_.size());
  EXPECT_FALSE(err) << err.Text();
  f.connID = m.connID;
  f.kind = m.messageType;
  f.proto = m.proto;
  f.address = m.address;
  if (m.messageType == ERROR) f.payload = m.Err().Text();
  else if (m.messageType == DATA) f.payload = std::string(m.Body());
  f.credit = m.credit;
  co_return f;
}

asio::awaitable<std::pair<std::string, error_code>> ReadAll(ByteStream& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Appended before the code is checked, so bytes that come with the final error are kept. A
    // normal close ends here too, as an end-of-file code.
    out.append(buf, n);
    if (ec) co_return std::make_pair(out, ec);
  }
}

asio::awaitable<error_code> WriteAll(ByteStream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(use_awaitable));
  co_return ec;
}

Upstream::Upstream(asio::io_context& io, Serve serve)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      address_("127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port())) {
  // Loop shares ownership of the acceptor and can therefore outlive this object.
  asio::co_spawn(acceptor_->get_executor(), Loop(acceptor_, std::move(serve)), asio::detached);
}

Upstream::~Upstream() {
  // Closing makes the pending accept fail, which ends Loop; left open, it would keep the io pool
  // from draining. The lambda's own reference keeps the acceptor alive until the close has run.
  asio::post(acceptor_->get_executor(), [a = acceptor_] {
    error_code ignored;
    a->close(ignored);
  });
}

asio::awaitable<void> Upstream::Loop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                      asio::as_tuple(use_awaitable));
    if (ec) co_return;
    auto s = std::make_shared<TcpStream>(std::move(sock));
    asio::co_spawn(s->get_executor(), serve(s), asio::detached);
  }
}

Upstream::Serve Echo() {
  // Captures nothing and takes the stream by value, so a running echo does not depend on Loop or
  // its copy of this function.
  return [](std::shared_ptr<TcpStream> s) -> asio::awaitable<void> {
    char buf[32768];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (n) {
        auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  };
}

}  // namespace zephlin::mux::testing
