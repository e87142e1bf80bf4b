#pragma once
// One accepted connection of the HTTP server: keep-alive with one request at a time, the
// request checks before a handler runs, buffered and streamed responses, and take-over by
// Hijack. Internal to the server; handlers reach it through Request and Response.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_server/request.hpp"
#include "http_server/request_checks.hpp"
#include "http_server/request_parser.hpp"
#include "http_server/response.hpp"
#include "net/byte_stream.hpp"
#include "net/tcp_stream.hpp"

namespace zephlin::http_server {

class HttpServer;

// Reads requests one at a time and hands each to the server's handler. Lives for the Run
// coroutine, on the connection's strand; Request and Response point back to it only while it
// serves them.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<HttpServer> srv, std::shared_ptr<TcpStream> s);
  // Serves over stream (a TLS session) whose lowest layer is tcp.
  HttpConnection(std::shared_ptr<HttpServer> srv, std::shared_ptr<TcpStream> tcp, std::shared_ptr<ByteStream> stream);

  // Serves requests until the client leaves, a request is refused, the server shuts down or a
  // handler takes the connection over.
  asio::awaitable<void> Run();

  // A failed write ends the connection's output: nothing more is sent on it.
  asio::awaitable<Error> WriteRaw(const std::vector<asio::const_buffer>& bufs);
  asio::awaitable<Error> WriteRaw(std::string_view s);

  // The operations behind Request and Response.
  asio::awaitable<std::pair<std::size_t, Error>> ReadBody(asio::mutable_buffer buf);
  asio::awaitable<Error> StartStream(Response& w, unsigned status, std::optional<std::uint64_t> length,
                                     bool holdHead);
  Error Hijack(Response& w, std::shared_ptr<ByteStream>& stream, std::string& buffered);
  // The connection closes once the current response is sent.
  void CloseAfterResponse() { closeAfter_ = true; }
  // Whether the body read failed on broken framing from the client.
  bool BodyMalformed() const { return bodyMalformed_; }
  // Completes when the client closes or resets its connection while its request is served;
  // otherwise waits until cancelled. See Request::WaitClientGone.
  asio::awaitable<void> WaitClientGone();

 private:
  asio::awaitable<bool> ServeOne();
  asio::awaitable<std::optional<Request>> ReadRequest();
  asio::awaitable<std::optional<HeadEnd>> ReadHead();
  HeadVerdict ParseHead(std::size_t length, Request& req);
  void BeginRequest(const Request& req);
  HeadVerdict CheckFirstChunk();
  asio::awaitable<void> Answer(Request& req);
  asio::awaitable<void> Finish(Response& w);
  asio::awaitable<bool> DrainBody();
  asio::awaitable<void> Refuse(HeadVerdict verdict);
  void PrepareConnectionHeader(http::fields& f);
  asio::awaitable<void> LingerClose();
  // Writes every byte, closing the connection once the client has taken nothing for `timeout`.
  asio::awaitable<error_code> WriteWithin(const std::vector<asio::const_buffer>& bufs,
                                          Clock::duration timeout);
  std::string_view Buffered() const;
  // The time limit of the head read under way; when it passes, the read is cancelled and
  // timedOut_ set. Zero: none.
  void ArmHeadTimer(std::chrono::steady_clock::duration limit);
  void StopHeadTimer();

  std::shared_ptr<HttpServer> srv_;
  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<ByteStream> stream_;
  StreamRef ref_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::uint64_t id_ = 0;
  bool closeAfter_ = false;
  Error writeErr_;  // the first write failure, after which nothing is written
  bool head_ = false;  // serving a HEAD request
  unsigned version_ = 11;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool hijacked_ = false;
  bool bodyFailed_ = false;
  bool bodyMalformed_ = false;  // the body's framing was broken (not merely cut off)
  std::uint64_t served_ = 0;  // requests read on this connection
  std::optional<asio::steady_timer> headTimer_;
  // Cancelled when the request body has been read whole or failed (WaitClientGone waits on it).
  std::optional<asio::steady_timer> bodyDone_;
  std::uint64_t headTimerGen_ = 0;
  bool timedOut_ = false;
};

}  // namespace zephlin::http_server
