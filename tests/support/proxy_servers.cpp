/*
 * Runs two loopback servers as coroutines: a SOCKS5 proxy and a TLS terminator. Each constructor
 * binds port 0 and spawns an accept loop, which spawns a detached coroutine per connection and
 * ends at the first accept error. The connection coroutine does its handshake, dials the target or
 * the backend, and then copies bytes both ways. A SOCKS5 connection reads its credentials and
 * failWith from the server object and records the target there under mu_, whereas a TLS relay
 * works on its own copies of the context pointer and the backend address.
 */
#include "support/proxy_servers.hpp"

#include "support/close_on.hpp"

namespace zephlin::testing {

Socks5Server::Socks5Server(boost::asio::io_context& io, std::string user, std::string password)
    : acceptor_(io, proxy_detail::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
      user_(std::move(user)),
      password_(std::move(password)) {
  boost::asio::co_spawn(acceptor_.get_executor(), Accept(), boost::asio::detached);
}
Socks5Server::~Socks5Server() { CloseOn(acceptor_); }

boost::asio::awaitable<void> Socks5Server::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    boost::asio::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), boost::asio::detached);
  }
}

// Copies one direction until the source ends or either side fails, then shuts down just the send
// side of `to`. The peer sees the end of the data while the opposite Pump can still deliver its
// answer.
boost::asio::awaitable<void> Socks5Server::Pump(tcp::socket& from, tcp::socket& to) {
  char data[8192];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await boost::asio::async_write(to, boost::asio::buffer(data, n), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

boost::asio::awaitable<void> Socks5Server::Serve(tcp::socket s) {
  namespace asio = boost::asio;
  auto use = asio::as_tuple(asio::use_awaitable);
  unsigned char hdr[2];
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(hdr), use))) co_return;
  // The second byte counts the offered methods that follow, so at most 255 bytes are read here.
  std::vector<unsigned char> methods(hdr[1]);
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(methods), use))) co_return;
  const unsigned char want = user_.empty() ? 0x00 : 0x02;
  // The wanted method must be among the offers. A client offering just {0} to a server that has a
  // user gets 5, 0xFF and the connection ends.
  if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
    unsigned char no[2] = {5, 0xFF};
    co_await asio::async_write(s, asio::buffer(no), use);
    co_return;
  }
  unsigned char choice[2] = {5, want};
  co_await asio::async_write(s, asio::buffer(choice), use);
  if (want == 0x02) {
    unsigned char v[2];
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(v), use))) co_return;
    std::string u(v[1], '\0');
    co_await asio::async_read(s, asio::buffer(u), use);
    unsigned char plen;
    co_await asio::async_read(s, asio::buffer(&plen, 1), use);
    std::string p(plen, '\0');
    co_await asio::async_read(s, asio::buffer(p), use);
    // A status of 0 lets the client go on to its request; 1 is sent and then ends the connection.
    unsigned char status[2] = {1, static_cast<unsigned char>(u == user_ && p == password_ ? 0 : 1)};
    co_await asio::async_write(s, asio::buffer(status), use);
    if (status[1] != 0) co_return;
  }
  unsigned char req[4];
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(req), use))) co_return;
  std::string host;
  // Type 1 is four IPv4 bytes and type 4 is sixteen IPv6 bytes; other values are read as a name
  // with a length byte in front.
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await asio::async_read(s, asio::buffer(b), use);
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await asio::async_read(s, asio::buffer(b), use);
    // The brackets keep "host:port" unambiguous in lastTarget_, as in "[::1]:80".
    host = "[" + asio::ip::address_v6(b).to_string() + "]";
  } else {
    unsigned char len;
    co_await asio::async_read(s, asio::buffer(&len, 1), use);
    host.assign(len, '\0');
    co_await asio::async_read(s, asio::buffer(host), use);
  }
  unsigned char pb[2];
  co_await asio::async_read(s, asio::buffer(pb), use);
  // The port comes high byte first: 0x1F, 0x90 gives 7936 + 144 = 8080.
  unsigned port = (pb[0] << 8) | pb[1];
  {
    // Recorded before failWith is looked at, so a test can also see the target of a request that
    // was refused. The lock is shared with LastTarget and LastAddressType, which tests call from
    // other threads.
    std::lock_guard lock(mu_);
    lastTarget_ = host + ":" + std::to_string(port);
    lastAtyp_ = req[3];
  }
  unsigned char reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  if (failWith.load() != 0) {
    reply[1] = static_cast<unsigned char>(failWith.load());
    co_await asio::async_write(s, asio::buffer(reply), use);
    co_return;
  }
  tcp::socket up(s.get_executor());
  tcp::resolver resolver(s.get_executor());
  // The resolver wants the bare address, so "[::1]" becomes "::1".
  std::string rhost = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  auto [rec, results] = co_await resolver.async_resolve(rhost, std::to_string(port), use);
  boost::system::error_code cec = rec;
  // A failed lookup skips the connect, and either failure ends up in cec and is answered with code
  // 5.
  if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(up, results, use);
  if (cec) {
    reply[1] = 5;
    co_await asio::async_write(s, asio::buffer(reply), use);
    co_return;
  }
  co_await asio::async_write(s, asio::buffer(reply), use);
  using namespace asio::experimental::awaitable_operators;
  // && waits for both directions, so one side may finish sending long before the other.
  co_await (Pump(s, up) && Pump(up, s));
}

TlsFront::TlsFront(asio::io_context& io, std::shared_ptr<asio::ssl::context> ctx, std::string backend)
    : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ctx_(std::move(ctx)),
      backend_(std::move(backend)) {
  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
}
TlsFront::~TlsFront() { CloseOn(acceptor_); }

asio::awaitable<void> TlsFront::Accept() {
  for (;;) {
    // The accepted socket takes the strand as its executor, and Relay runs on it too. Both pumps
    // use the same TLS stream, which must not be touched from two threads at once when several run
    // io_.
    auto strand = asio::make_strand(io_);
    auto [ec, s] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(strand, Relay(std::move(s), ctx_, backend_), asio::detached);
  }
}
asio::awaitable<void> TlsFront::Relay(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx, std::string backend) {
  using namespace asio::experimental::awaitable_operators;
  auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), *ctx);
  auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  tcp::socket up(tls->get_executor());
  std::string host, port;
  SplitHostPort(backend, host, port);
  // The backend has to be a numeric address with a port: make_address looks up no names and throws
  // on one.
  auto [cec] = co_await up.async_connect(
      tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto pump = [](auto& from, auto& to) -> asio::awaitable<void> {
    char data[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    // The end of either direction closes both sockets, and || then cancels the other pump, so a
    // relay does not outlive a half-closed connection.
    error_code ignored;
    from.lowest_layer().close(ignored);
    to.lowest_layer().close(ignored);
  };
  co_await (pump(*tls, up) || pump(up, *tls));
}

}  // namespace zephlin::testing
