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
#include <boost/asio/cancellation_signal.hpp>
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
struct ConnectionState;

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
  // The watch behind ClientWatch: one at a time, while a handler runs.
  void StartClientWatch();
  void StopClientWatch();
  bool ClientGone() const { return clientGone_; }

 private:
  asio::awaitable<void> Serve();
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
  // The next step of the client watch numbered gen, unless it has ended since.
  void WatchClient(std::uint64_t gen);
  void OnWatchDue();
  void OnClientGone();
  // The time limit of the head read under way; when it passes, the read is cancelled and
  // timedOut_ set. Zero: none.
  void ArmHeadTimer(std::chrono::steady_clock::duration limit);
  void StopHeadTimer();
  void OnHeadTimeout();
  void OnWriteTimeout();

  // A deadline that one operation after another sets, served by one timer (SetDeadline): the
  // time it stands at, none between operations; whether the timer waits; the number of its
  // latest wait, which tells a wait that was moved forward.
  struct Deadline {
    std::optional<asio::steady_timer> timer;
    std::optional<Clock::time_point> when;
    bool armed = false;
    std::uint64_t gen = 0;
  };
  // Sets d to when; expired runs on the connection's strand once the deadline passes unmet.
  void SetDeadline(Deadline& d, Clock::time_point when, void (HttpConnection::*expired)());
  void WaitDeadline(Deadline& d, void (HttpConnection::*expired)());

  std::shared_ptr<HttpServer> srv_;
  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<ByteStream> stream_;
  StreamRef ref_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::uint64_t id_ = 0;
  std::shared_ptr<ConnectionState> state_;  // ours in the server's table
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
  // Cancelled when the request body has been read whole or failed (the client watch waits on it).
  std::optional<asio::steady_timer> bodyDone_;
  Deadline headLimit_;  // the head read's time limit
  bool timedOut_ = false;
  // Cancels what the requests' coroutines wait on: emitted when the client leaves while watched.
  asio::cancellation_signal cancel_;
  // The client watch: its number (a step of an ended watch does nothing), whether one runs, when
  // it starts to look, whether it saw the client leave, and the peek it keeps on the socket.
  std::uint64_t watchGen_ = 0;
  bool watching_ = false;
  Deadline watchStart_;
  bool clientGone_ = false;
  bool peeking_ = false;
  std::uint64_t peekGen_ = 0;  // the watch whose peek it is
  char peekByte_ = 0;
  asio::cancellation_signal peekCancel_;
  // The write time limit (WriteWithin), and whether it closed the stream.
  Deadline writeLimit_;
  bool writeExpired_ = false;
};

}  // namespace zephlin::http_server
