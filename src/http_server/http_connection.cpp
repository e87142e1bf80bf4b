#include "http_server/http_connection.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http_server/http_server.hpp"
#include "http_server/response_head.hpp"
#include "http_server/texts.hpp"
#include "net/completion.hpp"

namespace zephlin::http_server {

namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Unread body bytes the server reads and drops to keep a connection alive after a handler
// that did not read the whole body; beyond this the connection is closed instead.
constexpr std::uint64_t kMaxDrain = 256 * 1024;

// How long a client watch lasts before it starts looking at the connection.
constexpr auto kClientWatchDelay = std::chrono::milliseconds(100);

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<HttpServer> srv, std::shared_ptr<TcpStream> s)
    : HttpConnection(std::move(srv), s, s) {}

HttpConnection::HttpConnection(std::shared_ptr<HttpServer> srv, std::shared_ptr<TcpStream> tcp,
                               std::shared_ptr<ByteStream> stream)
    : srv_(std::move(srv)), tcp_(std::move(tcp)), stream_(std::move(stream)), ref_(stream_) {}

asio::awaitable<void> HttpConnection::Run() {
  headLimit_.timer.emplace(stream_->get_executor());
  bodyDone_.emplace(stream_->get_executor());
  watchStart_.timer.emplace(stream_->get_executor());
  writeLimit_.timer.emplace(stream_->get_executor());
  state_ = srv_->Track(stream_, id_);
  remote_ = stream_->RemoteAddress();
  // The requests are served in a coroutine of their own, which cancel_ can reach: a client
  // watch cancels through it what a handler waits on.
  co_await asio::co_spawn(co_await asio::this_coro::executor, Serve(),
                          asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
  // Their waits hold no reference to the connection, but would keep it for as long.
  for (auto* d : {&headLimit_, &watchStart_, &writeLimit_}) d->timer->cancel();
  // A hijacked connection belongs to the handler that took it.
  if (hijacked_) co_return;
  stream_->Close();
  srv_->Untrack(id_);
}

asio::awaitable<void> HttpConnection::Serve() {
  for (bool more = true; more;) more = co_await ServeOne();
}

// Reads, checks and answers one request; false when the connection ends with it.
asio::awaitable<bool> HttpConnection::ServeOne() {
  state_->SetIdle(true);
  state_->SetWaiting(true);
  if (srv_->Closing()) co_return false;
  auto req = co_await ReadRequest();
  state_->SetWaiting(false);
  if (!req) co_return false;
  co_await Answer(*req);
  if (hijacked_) co_return false;
  // Whether the connection stays open for the next request. This step stays in this coroutine:
  // moved into one of its own, the build with GCC 12.2 resumed that one in an invalid state.
  if (closeAfter_ || srv_->Closing()) {
    if (bodyFailed_ || (parser_ && !parser_->Done())) co_await LingerClose();
    co_return false;
  }
  if (!co_await DrainBody()) {
    co_await LingerClose();
    co_return false;
  }
  co_return true;
}

// The next request whose head passed the checks; empty when the client left or the request
// was refused.
asio::awaitable<std::optional<Request>> HttpConnection::ReadRequest() {
  auto end = co_await ReadHead();
  if (!end) co_return std::nullopt;
  Request req;
  HeadVerdict verdict = end->verdict;
  if (verdict.Accepted()) verdict = ParseHead(end->length, req);
  if (verdict.Accepted()) verdict = CheckFirstChunk();
  if (!verdict.Accepted()) {
    co_await Refuse(verdict);
    co_return std::nullopt;
  }
  co_return req;
}

// Reads until the buffer holds a whole head; empty when the client leaves first or stays silent
// past the time limit.
asio::awaitable<std::optional<HeadEnd>> HttpConnection::ReadHead() {
  const auto& limits = srv_->Limits();
  std::size_t scanned = 0;
  bool active = buf_.size() > 0;
  if (active) state_->SetIdle(false);
  // A new connection owes its first head from the start; a kept-alive one may stay idle for a
  // while, and owes the head from its first byte on.
  ArmHeadTimer(active || served_ == 0 ? limits.headTimeout : limits.idleTimeout);
  for (;;) {
    auto [skip, end] = ScanHead(Buffered(), scanned, limits.maxTargetBytes);
    buf_.consume(skip);
    if (!end.NeedsMore()) {
      StopHeadTimer();
      co_return end;
    }
    scanned = buf_.size();
    // The limit may have passed while no read was under way to cut short.
    auto [ec, n] = timedOut_ ? std::tuple<error_code, std::size_t>{asio::error::timed_out, 0}
                             : co_await ref_.async_read_some(buf_.prepare(16 * 1024), kTuple);
    if (ec) {
      const bool late = timedOut_;
      StopHeadTimer();
      // A head begun and not finished in time is answered; a silent connection just closes.
      if (late && buf_.size() > 0) co_return HeadEnd{RequestTimeout(), 0};
      co_return std::nullopt;
    }
    buf_.commit(n);
    if (!active) {
      active = true;
      state_->SetIdle(false);
      if (served_ > 0) ArmHeadTimer(limits.headTimeout);
    }
  }
}

void HttpConnection::ArmHeadTimer(std::chrono::steady_clock::duration limit) {
  timedOut_ = false;
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    headLimit_.when.reset();
    return;
  }
  SetDeadline(headLimit_, Clock::now() + limit, &HttpConnection::OnHeadTimeout);
}

void HttpConnection::StopHeadTimer() { headLimit_.when.reset(); }

// The head read under way (if any) is cut short, on the connection's strand like the read.
void HttpConnection::OnHeadTimeout() {
  timedOut_ = true;
  error_code ignored;
  tcp_->Socket().cancel(ignored);
}

// Nearly every deadline is met long before it comes, and a timer moved for each would cost
// timer queue work and a cancelled wait every time: the timer moves only for a deadline before
// the one it waits for, and when it fires before the deadline of the moment it waits again.
void HttpConnection::SetDeadline(Deadline& d, Clock::time_point when, void (HttpConnection::*expired)()) {
  d.when = when;
  if (d.armed && d.timer->expiry() <= when) return;
  WaitDeadline(d, expired);
}

void HttpConnection::WaitDeadline(Deadline& d, void (HttpConnection::*expired)()) {
  d.armed = true;
  d.timer->expires_at(*d.when);
  // d is a member: alive for as long as the connection the wait can lock.
  d.timer->async_wait([weak = weak_from_this(), &d, gen = ++d.gen, expired](error_code ec) {
    auto self = weak.lock();
    if (!self || gen != d.gen) return;  // moved forward since
    d.armed = false;
    if (ec || !d.when) return;
    if (Clock::now() < *d.when) {
      self->WaitDeadline(d, expired);
      return;
    }
    d.when.reset();
    (self.get()->*expired)();
  });
}

// Checks the head's bytes, parses them into req and checks the result.
HeadVerdict HttpConnection::ParseHead(std::size_t length, Request& req) {
  ++served_;
  parser_.emplace();
  ParsedHead parsed;
  auto verdict = parser_->ParseHead(Buffered().substr(0, length), srv_->Limits().maxHeaderFields, parsed);
  if (!verdict.Accepted()) return verdict;
  buf_.consume(parsed.used);
  closeAfter_ = !parsed.keepAlive;
  req.head = std::move(parsed.fields);
  req.remoteAddr = remote_;
  version_ = ServedVersion(req.head.version());
  static_cast<RequestTarget&>(req) = std::move(parsed.target);
  // The authority of an absolute request line stands for the Host header (RFC 9112 §3.2.2).
  if (!req.absoluteHost.empty()) req.head.set(http::field::host, req.absoluteHost);
  BeginRequest(req);
  return HeadAccepted();
}

void HttpConnection::BeginRequest(const Request& req) {
  head_ = req.head.method() == http::verb::head;
  expectContinue_ = boost::algorithm::iequals(req.head[http::field::expect], texts::kExpectContinue) && req.HasBody();
  continueSent_ = false;
  bodyFailed_ = false;
  bodyMalformed_ = false;
  bodyDone_->expires_at(asio::steady_timer::time_point::max());
}

// Checks the chunk header that came with the head before the request goes anywhere.
HeadVerdict HttpConnection::CheckFirstChunk() {
  std::size_t used = 0;
  auto verdict = parser_->CheckFirstChunk(Buffered(), used);
  buf_.consume(used);
  return verdict;
}

asio::awaitable<void> HttpConnection::Answer(Request& req) {
  Response w;
  w.conn_ = this;
  if (req.rawPath == "*") {
    // "OPTIONS *" asks about the server itself.
    w.WriteHeader(200);
  } else {
    req.conn_ = this;
    co_await srv_->handler_(w, req);
    req.conn_ = nullptr;
    if (clientGone_) {
      // The handler saw its client leave and returned; what comes next must not fail for it.
      clientGone_ = false;
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (hijacked_) co_return;
  }
  co_await Finish(w);
  w.conn_ = nullptr;
}

// Sends what the handler left unsent: the buffered response, or the end of a streamed one.
asio::awaitable<void> HttpConnection::Finish(Response& w) {
  if (w.aborted_) {
    closeAfter_ = true;
    co_return;
  }
  if (w.streaming_) {
    co_await w.EndStream();
    co_return;
  }
  unsigned status = w.status_ ? w.status_ : 200;
  auto& f = w.header_;
  f.erase(http::field::transfer_encoding);
  if (BodyForbidden(status)) {
    f.erase(http::field::content_length);
  } else if (!(head_ && w.body_.empty() && f.count(http::field::content_length))) {
    f.set(http::field::content_length, std::to_string(w.body_.size()));
  }
  PrepareConnectionHeader(f);
  std::string head;
  SerializeHead(head, status, f);
  std::vector<asio::const_buffer> bufs;
  bufs.push_back(asio::buffer(head));
  if (!head_ && !BodyForbidden(status) && !w.body_.empty()) bufs.push_back(asio::buffer(w.body_));
  co_await WriteRaw(bufs);
}

asio::awaitable<bool> HttpConnection::DrainBody() {
  if (!parser_ || parser_->Done()) co_return true;
  if (bodyFailed_) co_return false;
  // A client still waiting for 100 Continue has not sent the body; do not ask for it now.
  if (expectContinue_ && !continueSent_) co_return false;
  std::uint64_t drained = 0;
  std::vector<char> scratch(16 * 1024);
  while (!parser_->Done()) {
    auto [n, err] = co_await ReadBody(asio::buffer(scratch));
    if (err) co_return false;
    drained += n;
    if (drained > kMaxDrain) co_return false;
  }
  co_return true;
}

asio::awaitable<std::pair<std::size_t, Error>> HttpConnection::ReadBody(asio::mutable_buffer buf) {
  using R = std::pair<std::size_t, Error>;
  if (!parser_ || parser_->Done()) co_return R{0, Error()};
  if (bodyFailed_) co_return R{0, Error::New(texts::kInvalidReadOnClosedBody)};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (auto err = co_await WriteRaw(texts::kContinueResponse)) co_return R{0, err};
  }
  if (buf.size() == 0) co_return R{0, Error()};
  for (;;) {
    if (buf_.size() > 0) {
      auto piece = parser_->PutBody(Buffered(), buf);
      buf_.consume(piece.used);
      if (piece.ec) {
        bodyFailed_ = true;
        bodyMalformed_ = true;
        closeAfter_ = true;
        bodyDone_->cancel();
        co_return R{0, Error::FromCode(piece.ec, texts::kMalformedRequestBody + piece.ec.message())};
      }
      if (piece.filled > 0 || parser_->Done()) {
        if (parser_->Done()) bodyDone_->cancel();
        co_return R{piece.filled, Error()};
      }
      if (piece.used > 0) continue;
    }
    auto [ec, n] = co_await ref_.async_read_some(buf_.prepare(64 * 1024), kTuple);
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      bodyDone_->cancel();
      if (ec == asio::error::eof) co_return R{0, Error::New(texts::kUnexpectedEof)};
      co_return R{0, stream_->ErrorFor(ec)};
    }
    buf_.commit(n);
  }
}

asio::awaitable<Error> HttpConnection::StartStream(Response& w, unsigned status,
                                                   std::optional<std::uint64_t> length, bool holdHead) {
  w.streaming_ = true;
  w.status_ = status;
  auto& f = w.header_;
  f.erase(http::field::content_length);
  f.erase(http::field::transfer_encoding);
  w.noBody_ = head_ || BodyForbidden(status);
  if (w.noBody_) {
    if (length && head_ && !BodyForbidden(status)) f.set(http::field::content_length, std::to_string(*length));
  } else if (length) {
    f.set(http::field::content_length, std::to_string(*length));
    w.remaining_ = *length;
  } else if (version_ >= 11) {
    f.set(http::field::transfer_encoding, texts::kChunked);
    w.chunked_ = true;
  } else {
    w.closeDelimited_ = true;
    closeAfter_ = true;
  }
  PrepareConnectionHeader(f);
  std::string head;
  SerializeHead(head, status, f);
  if (holdHead) {
    w.heldHead_ = std::move(head);
    co_return Error();
  }
  co_return co_await WriteRaw(head);
}

void HttpConnection::PrepareConnectionHeader(http::fields& f) {
  if (HeaderHasToken(f, http::field::connection, texts::kClose)) closeAfter_ = true;
  if (srv_->Closing()) closeAfter_ = true;
  if (closeAfter_) {
    f.set(http::field::connection, texts::kClose);
  } else if (version_ == 10) {
    f.set(http::field::connection, texts::kKeepAlive);
  }
}

Error HttpConnection::Hijack(Response& w, std::shared_ptr<ByteStream>& stream, std::string& buffered) {
  if (hijacked_) return Error::New(texts::kConnectionHijacked);
  if (w.streaming_) return Error::New(texts::kHijackAfterStart);
  hijacked_ = true;
  w.hijacked_ = true;
  // What the handler reads from the stream now is its own; the watch can tell no more.
  StopClientWatch();
  stream = stream_;
  buffered.assign(Buffered());
  buf_.consume(buf_.size());
  srv_->Untrack(id_);
  return Error();
}

asio::awaitable<Error> HttpConnection::WriteRaw(const std::vector<asio::const_buffer>& bufs) {
  if (writeErr_) co_return writeErr_;
  error_code ec;
  if (const auto timeout = srv_->WriteTimeout(); timeout > Clock::duration::zero()) {
    ec = co_await WriteWithin(bufs, timeout);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(ref_, bufs, kTuple);
  }
  if (ec) {
    closeAfter_ = true;
    writeErr_ = stream_->ErrorFor(ec);
    co_return writeErr_;
  }
  co_return Error();
}

// The deadline closes the stream, which fails the write under way: a client that stopped
// reading holds a response (and what feeds it, a tunnel stream) no longer than the timeout.
asio::awaitable<error_code> HttpConnection::WriteWithin(const std::vector<asio::const_buffer>& bufs,
                                                        Clock::duration timeout) {
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(bufs);
  writeExpired_ = false;
  error_code ec;
  while (beast::buffer_bytes(rest) > 0) {
    SetDeadline(writeLimit_, Clock::now() + timeout, &HttpConnection::OnWriteTimeout);
    auto [wec, n] = co_await ref_.async_write_some(rest, kTuple);
    writeLimit_.when.reset();
    rest.consume(n);
    if (wec) {
      ec = writeExpired_ ? error_code(asio::error::timed_out) : wec;
      break;
    }
  }
  co_return ec;
}

void HttpConnection::OnWriteTimeout() {
  writeExpired_ = true;
  stream_->Close();
}

asio::awaitable<Error> HttpConnection::WriteRaw(std::string_view s) {
  std::vector<asio::const_buffer> bufs;
  bufs.push_back(asio::buffer(s));
  co_return co_await WriteRaw(bufs);
}

asio::awaitable<void> HttpConnection::Refuse(HeadVerdict verdict) {
  std::string out = "HTTP/1.1 " + std::to_string(verdict.status) + " " + StatusText(verdict.status) +
                    texts::kRefusalFields +
                    std::string(verdict.text);
  if (!co_await WriteRaw(out)) co_await LingerClose();
}

// Closing a socket with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it. Half-close first and read what the client still sends, briefly.
asio::awaitable<void> HttpConnection::LingerClose() {
  error_code ec;
  tcp_->Socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  auto s = stream_;
  timer.async_wait([s](error_code e) {
    if (!e) s->Close();
  });
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    auto [rec, n] = co_await ref_.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
  }
  timer.cancel();
}

void HttpConnection::StartClientWatch() {
  StopClientWatch();
  watching_ = true;
  clientGone_ = false;
  SetDeadline(watchStart_, Clock::now() + kClientWatchDelay, &HttpConnection::OnWatchDue);
}

void HttpConnection::StopClientWatch() {
  if (!watching_ && !peeking_) return;
  watching_ = false;
  ++watchGen_;
  watchStart_.when.reset();
  // Takes the peek off the socket, so that it neither holds the connection nor wakes it later.
  if (peeking_) peekCancel_.emit(asio::cancellation_type::total);
}

// Most answers come long before a client gives up on them, and looking costs a system call and
// a wake-up: a watch starts looking once it has lasted kClientWatchDelay.
void HttpConnection::OnWatchDue() { WatchClient(watchGen_); }

// The connection is only looked at once the body has been read whole: before that the body reads
// see the client go themselves. Bytes are never taken from it (MSG_PEEK), so a request pipelined
// behind this one stays for its turn; once such bytes are there, or the handler took the
// connection over, nothing more can be told and the watch rests until it is stopped.
void HttpConnection::WatchClient(std::uint64_t gen) {
  if (gen != watchGen_ || !watching_) return;
  if (hijacked_ || bodyFailed_) return;
  if (parser_ && !parser_->Done()) {
    bodyDone_->async_wait([self = shared_from_this(), gen](error_code) { self->WatchClient(gen); });
    return;
  }
  if (buf_.size() > 0) return;
  // One peeking receive tells both: a byte (the next request) or the end of the stream.
  peeking_ = true;
  peekGen_ = gen;
  tcp_->Socket().async_receive(
      asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(
          peekCancel_.slot(),
          asio::bind_executor(stream_->get_executor(), [self = shared_from_this(), gen](error_code ec, std::size_t) {
            if (gen == self->peekGen_) self->peeking_ = false;  // not a later watch's peek
            if (gen != self->watchGen_ || !self->watching_) return;
            // End of stream, a reset, or the connection closed under the watch; a byte is the
            // next request.
            if (ec) self->OnClientGone();
          })));
}

void HttpConnection::OnClientGone() {
  watching_ = false;
  ++watchGen_;
  clientGone_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

std::string_view HttpConnection::Buffered() const {
  return {static_cast<const char*>(buf_.data().data()), buf_.size()};
}

}  // namespace zephlin::http_server
