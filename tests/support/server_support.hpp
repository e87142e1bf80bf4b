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
#include "http_server/http_server.hpp"
#include "net/io_runner.hpp"
#include "tunnel_server/server.hpp"
#include "mux/connector.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace zephlin::testing {

namespace beast = boost::beast;
using http_server::Handler;
using http_server::HttpServer;
using http_server::Request;
using http_server::Response;
using http_server::kMaxHeaderBytes;
using tunnel_server::Server;
using asio::ip::tcp;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  void Send(std::string_view bytes);
  http::response<http::string_body> Read(bool head = false);
  http::response<http::string_body> Exchange(std::string_view request) {
    Send(request);
    return Read();
  }
  bool Closed();
  std::string ReadAll();
  beast::flat_buffer& Buffer() { return buf_; }
  tcp::socket& Socket() { return sock_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// An upstream HTTP service on loopback, served by the project's HTTP server.
class Upstream {
 public:
  Upstream(asio::any_io_executor ex, Handler h);
  ~Upstream();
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
// A refused or ended connect returns without the pause a real client takes before it returns.
class TunnelClient {
 public:
  TunnelClient(asio::any_io_executor ex, std::uint16_t controlPort, const std::string& id,
               const std::vector<std::string>& upstreams, const std::string& token = "", bool expectConnect = true);
  ~TunnelClient();
  bool Connected() const { return connected_; }
  mux::SessionPtr Session();
  // The error ClientConnect returned, once it did.
  Error Wait();

 private:
  ContextPtr ctx_;
  bool connected_ = false;
  std::shared_future<mux::SessionPtr> sessionFuture_;
  std::shared_future<Error> done_;
};

}  // namespace zephlin::testing
