/*
 * Implements the blocking HTTP client, the upstream server and the tunnel client that server tests
 * drive from the test thread. RawClient keeps bytes read past one response in buf_, and its later
 * calls look there before the socket. Upstream and TunnelClient spawn their work on the caller's
 * executor and hold its future; their destructors block on that executor, so another thread has to
 * be running it.
 */
#include "support/server_support.hpp"

#include "support/http_harness.hpp"

namespace zephlin::testing {

RawClient::RawClient(std::uint16_t port) : sock_(ioc_) {
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{static_cast<long>(kMaxWait.count()), 0};
  setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawClient::Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

http::response<http::string_body> RawClient::Read(bool head) {
  http::response_parser<http::string_body> p;
  // Lifts the parser's default size limit, so large bodies can be read.
  p.body_limit(boost::none);
  // The answer to a HEAD request may carry a Content-Length without a body; unless told to skip
  // it, the parser would wait for bytes that do not come.
  p.skip(head);
  error_code ec;
  http::read(sock_, buf_, p, ec);
  if (ec) ADD_FAILURE() << "reading the response: " << ec.message();
  return p.release();
}

bool RawClient::Closed() {
  // Unread bytes mean the peer's data is not used up yet, so this is no close. Otherwise the call
  // blocks for one byte, and a byte that does arrive is dropped.
  if (buf_.size() > 0) return false;
  char c;
  error_code ec;
  sock_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string RawClient::ReadAll() {
  std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  return out + ReadToEnd(sock_);
}

Upstream::Upstream(asio::any_io_executor ex, Handler h) : server_(std::make_shared<HttpServer>(ex, std::move(h))), ex_(ex) {
  // Listening precedes Serve, so the kernel's port is known once the constructor returns. A set
  // Error converts to true, hence EXPECT_FALSE.
  EXPECT_FALSE(server_->Listen("127.0.0.1", 0));
  serving_ = asio::co_spawn(ex, server_->Serve(), asio::use_future);
}

Upstream::~Upstream() {
  asio::co_spawn(ex_, server_->Shutdown(), asio::use_future).get();
  // Waits for Serve itself to return, after Shutdown has completed.
  serving_.get();
}

TunnelClient::TunnelClient(asio::any_io_executor ex, std::uint16_t controlPort, const std::string& id,
                           const std::vector<std::string>& upstreams, const std::string& token, bool expectConnect)
    : ctx_(Context::Background()->WithCancel()) {
  http::fields headers;
  headers.set("X-Zephlin-Id", id);
  for (const auto& u : upstreams) headers.insert("X-Zephlin-Upstream", u);
  if (!token.empty()) headers.set(http::field::authorization, "Bearer " + token);
  // Held by shared_ptr because the callback can run after this constructor has returned, and
  // copies of it must share one promise.
  auto connected = std::make_shared<std::promise<void>>();
  auto connectedFuture = connected->get_future();
  auto sessionSlot = std::make_shared<std::promise<mux::SessionPtr>>();
  sessionFuture_ = sessionSlot->get_future().share();
  mux::OnConnect onConnect = [connected, sessionSlot](ContextPtr, mux::SessionPtr s) -> asio::awaitable<Error> {
    // The session is stored before the connect is signalled, so Session() is not null once
    // Connected() is true.
    sessionSlot->set_value(s);
    connected->set_value();
    co_return Error();
  };
  mux::Settings settings;
  settings.retryWait = std::chrono::milliseconds(1);
  done_ = asio::co_spawn(ex,
                         mux::ClientConnect(ctx_, "ws://127.0.0.1:" + std::to_string(controlPort) + "/tunnel",
                                                  headers, nullptr,
                                                  [](const std::string&, const std::string&) { return true; },
                                                  onConnect, settings),
                         asio::use_future)
              .share();
  // Without expectConnect the constructor does not wait, and connected_ stays false even if the
  // tunnel comes up later.
  if (!expectConnect) return;
  // Either connected, or the attempt ended first.
  auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connectedFuture.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      connected_ = true;
      return;
    }
    // The attempt ended without a connect; Wait() gives the reason.
    if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
  }
}

TunnelClient::~TunnelClient() {
  ctx_->Cancel();
  if (connected_) {
    if (auto s = Session()) s->Close();
  }
  done_.wait_for(kMaxWait);
}

mux::SessionPtr TunnelClient::Session() {
  if (sessionFuture_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  return sessionFuture_.get();
}

Error TunnelClient::Wait() {
  if (done_.wait_for(kMaxWait) != std::future_status::ready) return Error::New("client still running");
  return done_.get();
}

}  // namespace zephlin::testing
