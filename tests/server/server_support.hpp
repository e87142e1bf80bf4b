#pragma once
// Test support for the tunnel server: a blocking raw HTTP client, an upstream HTTP server, the
// tunnel server running on loopback, and a real tunnel client connected to it.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "pkg/server/http_server.hpp"
#include "pkg/server/io_runner.hpp"
#include "pkg/server/server.hpp"
#include "tethermux/client.hpp"

namespace zephlin::server::testing {

namespace beast = boost::beast;
using asio::ip::tcp;

// The one maximum wait of the server tests.
inline constexpr std::chrono::seconds kMaxWait{20};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<long>(kMaxWait.count()), 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    error_code ec;
    http::read(sock_, buf_, p, ec);
    if (ec) ADD_FAILURE() << "reading the response: " << ec.message();
    return p.release();
  }
  http::response<http::string_body> Exchange(std::string_view request) {
    Send(request);
    return Read();
  }
  bool Closed() {
    if (buf_.size() > 0) return false;
    char c;
    error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  std::string ReadAll() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char tmp[4096];
    for (;;) {
      error_code ec;
      auto n = sock_.read_some(asio::buffer(tmp), ec);
      out.append(tmp, n);
      if (ec) break;
    }
    return out;
  }
  beast::flat_buffer& Buffer() { return buf_; }
  tcp::socket& Socket() { return sock_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// Captures log records (as JSON lines) for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetFormat(log::Format::Json);
    log::SetSink(&LogCapture::Sink, this);
  }
  ~LogCapture() { log::SetSink(nullptr, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view needle) {
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Sink(std::string_view record, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->lines_.emplace_back(record);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An upstream HTTP service on loopback, served by the project's HTTP server.
class Upstream {
 public:
  Upstream(asio::any_io_executor ex, Handler h) : server_(std::make_shared<HttpServer>(ex, std::move(h))), ex_(ex) {
    EXPECT_FALSE(server_->Listen("127.0.0.1", 0));
    serving_ = asio::co_spawn(ex, server_->Serve(), asio::use_future);
  }
  ~Upstream() {
    asio::co_spawn(ex_, server_->Shutdown(), asio::use_future).get();
    serving_.get();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::shared_ptr<HttpServer> server_;
  asio::any_io_executor ex_;
  std::future<Error> serving_;
};

// The tunnel server, serving on a thread of its own until Close.
class RunningServer {
 public:
  // configure fills in the settings; ports default to 0 (kernel's choice), one listener.
  template <class Configure>
  RunningServer(asio::any_io_executor ex, Configure configure) : srv_(ex) {
    srv_.Port = 0;
    srv_.ControlPort = 0;
    srv_.ControlAddr = "127.0.0.1";
    srv_.DataAddr = "127.0.0.1";
    srv_.DisableMiddlewareAuth = true;
    configure(srv_);
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    srv_.OnListening = [&ready] { ready.set_value(); };
    thread_ = std::thread([this] { srv_.Serve(); });
    EXPECT_EQ(readyFuture.wait_for(kMaxWait), std::future_status::ready);
  }
  ~RunningServer() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    srv_.Close();
    thread_.join();
  }
  Server& Get() { return srv_; }
  std::uint16_t ControlPort() const { return srv_.ControlBoundPort(); }
  std::uint16_t DataPort() const { return srv_.DataBoundPort(); }

 private:
  Server srv_;
  std::thread thread_;
};

// A tunnel client connected through the multiplexer's client connect, serving dials to any
// address. Connected once the constructor returns (or failed: Err()).
class TunnelClient {
 public:
  TunnelClient(asio::any_io_executor ex, std::uint16_t controlPort, const std::string& id,
               const std::vector<std::string>& upstreams, const std::string& token = "", bool expectConnect = true)
      : ctx_(Context::Background()->WithCancel()) {
    http::fields headers;
    headers.set("X-Zephlin-Id", id);
    for (const auto& u : upstreams) headers.insert("X-Zephlin-Upstream", u);
    if (!token.empty()) headers.set(http::field::authorization, "Bearer " + token);
    auto connected = std::make_shared<std::promise<void>>();
    auto connectedFuture = connected->get_future();
    auto sessionSlot = std::make_shared<std::promise<tethermux::SessionPtr>>();
    sessionFuture_ = sessionSlot->get_future().share();
    tethermux::OnConnect onConnect = [connected, sessionSlot](ContextPtr, tethermux::SessionPtr s) -> asio::awaitable<Error> {
      sessionSlot->set_value(s);
      connected->set_value();
      co_return Error();
    };
    done_ = asio::co_spawn(ex,
                           tethermux::ClientConnect(ctx_, "ws://127.0.0.1:" + std::to_string(controlPort) + "/tunnel",
                                                    headers, nullptr,
                                                    [](const std::string&, const std::string&) { return true; },
                                                    onConnect),
                           asio::use_future)
                .share();
    if (!expectConnect) return;
    // Either connected, or the attempt ended first.
    auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connectedFuture.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
        connected_ = true;
        return;
      }
      if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    }
  }
  ~TunnelClient() {
    ctx_->Cancel();
    if (connected_) {
      if (auto s = Session()) s->Close();
    }
    done_.wait_for(kMaxWait);
  }
  bool Connected() const { return connected_; }
  tethermux::SessionPtr Session() {
    if (sessionFuture_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    return sessionFuture_.get();
  }
  // The error ClientConnect returned, once it did.
  Error Wait() {
    if (done_.wait_for(kMaxWait) != std::future_status::ready) return Error::New("client still running");
    return done_.get();
  }

 private:
  ContextPtr ctx_;
  bool connected_ = false;
  std::shared_future<tethermux::SessionPtr> sessionFuture_;
  std::shared_future<Error> done_;
};

// Polls cond until it holds or the shared maximum wait passes (for state that changes only
// after an answer was written, where no signal reaches the test).
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace zephlin::server::testing
