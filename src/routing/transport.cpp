#include "routing/transport.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "net/completion.hpp"
#include "net/http_request.hpp"
#include "net/tls_stream.hpp"
#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "routing/texts.hpp"

namespace zephlin::routing {

namespace beast = boost::beast;

namespace {

constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kExpectContinueTimeout = std::chrono::seconds(1);
constexpr std::uint32_t kMaxResponseHeaderBytes = 1 << 20;
constexpr std::size_t kRequestChunk = 64 * 1024;
constexpr std::size_t kTlsSessionCacheSize = 64;
// Interim (1xx) answers taken before a request fails: an upstream that sends them without end
// would otherwise hold the exchange for ever.
constexpr int kMaxInterimResponses = 32;

using ResponseParser = http::response_parser<http::buffer_body>;

constexpr std::size_t kReadBuffer = 64 * 1024;
// Idle connections of a pool that keep their read buffer, per io context (the ones taken next
// there): a busy pool then reuses its buffers instead of allocating one per exchange.
constexpr std::size_t kIdleWithBuffer = 8;

// The stream of an upstream connection. While the connection sits idle in the pool a one-byte
// read stays pending on it, so that an upstream that closes it (or sends out of turn) is noticed
// at once; the exchange that takes the connection inherits that read as its first one.
class WatchedStream final : public ByteStream, public std::enable_shared_from_this<WatchedStream> {
 public:
  explicit WatchedStream(std::shared_ptr<ByteStream> lower) : lower_(std::move(lower)) {}

  executor_type get_executor() override { return lower_->get_executor(); }
  void Close() override { lower_->Close(); }
  Error CloseReason() const override { return lower_->CloseReason(); }
  std::string LocalAddress() const override { return lower_->LocalAddress(); }
  std::string RemoteAddress() const override { return lower_->RemoteAddress(); }

  // Marks the connection idle and starts the watch. onEnd runs once, on any thread, when the
  // watch read completes while the connection is still idle (gotBytes: it was not an ending).
  void Watch(std::function<void(bool gotBytes)> onEnd) {
    {
      std::lock_guard lock(mu_);
      idle_ = true;
      onEnd_ = std::move(onEnd);
      if (pending_) return;  // the read of an earlier watch is still out
      pending_ = true;
    }
    lower_->async_read_some(asio::buffer(&byte_, 1), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->OnWatchRead(ec, n);
    });
  }

  // Takes the connection out of its idle state for an exchange; false when the watch already
  // saw it end or speak, so that it must not carry a request.
  bool Claim() {
    std::lock_guard lock(mu_);
    if (!idle_) return false;
    idle_ = false;
    onEnd_ = nullptr;
    return true;
  }

  // The upstream closed or spoke since the connection was claimed, before any request was
  // written: it must not carry one.
  bool SpokeSinceClaim() const {
    std::lock_guard lock(mu_);
    return haveResult_;
  }

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override {
    std::unique_lock lock(mu_);
    if (pending_) {
      parked_ = std::move(handler);
      parkedBuf_ = buffer;
      return;
    }
    if (haveResult_) {
      haveResult_ = false;
      const error_code ec = resultEc_;
      const std::size_t n = Deliver(buffer, resultN_);
      lock.unlock();
      Post(lower_->get_executor(), std::move(handler), ec, n);
      return;
    }
    lock.unlock();
    lower_->async_read_some(buffer, std::move(handler));
  }

  void DoWrite(ConstBuffers buffers, IoHandler handler) override {
    lower_->async_write_some(buffers, std::move(handler));
  }

 private:
  std::size_t Deliver(asio::mutable_buffer buffer, std::size_t n) const {
    if (n == 0 || buffer.size() == 0) return 0;
    *static_cast<char*>(buffer.data()) = byte_;
    return 1;
  }

  void OnWatchRead(error_code ec, std::size_t n) {
    std::unique_lock lock(mu_);
    pending_ = false;
    if (idle_) {
      idle_ = false;
      auto onEnd = std::move(onEnd_);
      onEnd_ = nullptr;
      lock.unlock();
      if (onEnd) onEnd(n != 0);
      return;
    }
    if (parked_) {
      IoHandler h = std::move(parked_);
      const std::size_t got = Deliver(parkedBuf_, n);
      lock.unlock();
      Post(lower_->get_executor(), std::move(h), ec, got);
      return;
    }
    haveResult_ = true;
    resultEc_ = ec;
    resultN_ = n;
  }

  const std::shared_ptr<ByteStream> lower_;
  mutable std::mutex mu_;
  bool idle_ = false;     // in the pool, watched
  bool pending_ = false;  // the watch read is out
  std::function<void(bool)> onEnd_;
  char byte_ = 0;
  // The watch read's result, kept for the exchange that claimed the connection.
  bool haveResult_ = false;
  error_code resultEc_;
  std::size_t resultN_ = 0;
  // A read of that exchange that waits for the watch read.
  IoHandler parked_;
  asio::mutable_buffer parkedBuf_;
};

// One upstream connection. Used by one exchange at a time; idle ones wait in the pool.
struct Conn {
  // Beast reads at most the buffer's free capacity (512 bytes at the least): a response body
  // would otherwise cross the tunnel in reads of 512 bytes.
  explicit Conn(std::shared_ptr<ByteStream> s)
      : watched(std::make_shared<WatchedStream>(std::move(s))),
        stream(watched),
        ref(stream),
        home(&asio::query(stream->get_executor(), asio::execution::context)) {
    buffer.reserve(kReadBuffer);
  }
  // The claim stops a pending watch from reporting this connection to its pool.
  ~Conn() {
    watched->Claim();
    stream->Close();
  }
  std::shared_ptr<WatchedStream> watched;
  std::shared_ptr<ByteStream> stream;
  StreamRef ref;
  // The io context the connection's reads complete on.
  const asio::execution_context* home;
  beast::flat_buffer buffer;
  bool reused = false;
};
using ConnPtr = std::shared_ptr<Conn>;

auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

error_code TooManyInterimResponses();

Error ReadError(error_code ec, const ByteStream& s, bool gotSome) {
  if (ec == TooManyInterimResponses()) return Error::FromCode(ec, texts::kTooManyInterimResponses);
  if (ec == http::error::partial_message || (ec == http::error::end_of_stream && gotSome)) {
    return Error::FromCode(ec, texts::kUnexpectedEof);
  }
  if (ec == http::error::end_of_stream) {
    return Error::FromCode(ec, texts::kUpstreamClosedEarly);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Error::FromCode(ec, texts::kMalformedResponse + ec.message());
  }
  return s.ErrorFor(ec);
}

// A request that cannot be written because the far end already closed the connection with a
// reason (over the tunnel: the client's dial error, say) fails with that reason, as the read of
// the response would have: the closed pipe alone does not say why.
Error WriteError(error_code ec, const ByteStream& s) {
  if (ec == StreamErrc::closed_pipe) {
    Error reason = s.CloseReason();
    if (reason && !reason.Is(errors::Eof()) && !reason.Is(errors::ClosedPipe())) return reason;
  }
  return s.ErrorFor(ec);
}

bool ExpectsContinue(const http::request_header<>& h) {
  auto it = h.find(http::field::expect);
  return it != h.end() && beast::iequals(it->value(), texts::kExpectContinue);
}

// The code of a head read that gave up after kMaxInterimResponses interim answers.
error_code TooManyInterimResponses() { return make_error_code(boost::system::errc::protocol_error); }

// The head of the first response that is not informational (101 counts as final).
asio::awaitable<std::pair<std::unique_ptr<ResponseParser>, error_code>> ReadFinalHead(
    ConnPtr c, bool headRequest, bool stopAt100) {
  for (int interim = 0;; ++interim) {
    auto p = std::make_unique<ResponseParser>();
    p->header_limit(kMaxResponseHeaderBytes);
    p->body_limit(boost::none);
    if (headRequest) p->skip(true);
    auto [ec, n] = co_await http::async_read_header(c->ref, c->buffer, *p, Tuple());
    if (ec) co_return std::pair{std::move(p), ec};
    const unsigned status = p->get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100 && stopAt100) co_return std::pair{std::move(p), ec};
      if (interim + 1 >= kMaxInterimResponses) co_return std::pair{std::move(p), TooManyInterimResponses()};
      continue;
    }
    co_return std::pair{std::move(p), ec};
  }
}


// The keep-alive connections of one transport (which has a single upstream address).
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(std::size_t maxIdle) : maxIdle(maxIdle) {}

  const std::size_t maxIdle;
  mutable std::mutex mu;
  // An idle connection and the io context it lives on, kept beside it so that looking for one
  // of a context reads this array only.
  struct Idle {
    const asio::execution_context* home;
    ConnPtr conn;
  };
  std::vector<Idle> idle;  // most recently used last
  bool closed = false;     // the transport was released: nothing is pooled any more

  // The most recently used idle connection that lives on `home` (the caller's io context) and
  // is still open: its reads complete on the caller's thread instead of waking another. Null
  // when there is none and the pool has room, so that the caller dials one of its own; from a
  // full pool the most recently used of the others (a dial would only push one out).
  ConnPtr TakeIdle(const asio::execution_context* home) {
    std::vector<ConnPtr> ended;  // closed outside the lock, declared before it
    std::lock_guard lock(mu);
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i].home != home) continue;
      ConnPtr c = std::move(idle[i].conn);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (c->watched->Claim()) return Claimed(std::move(c));
      ended.push_back(std::move(c));  // it ended meanwhile; look on
    }
    if (idle.size() < maxIdle) return nullptr;
    while (!idle.empty()) {
      ConnPtr c = std::move(idle.back().conn);
      idle.pop_back();
      if (c->watched->Claim()) return Claimed(std::move(c));
      ended.push_back(std::move(c));
    }
    return nullptr;
  }

  static ConnPtr Claimed(ConnPtr c) {
    c->buffer.reserve(kReadBuffer);
    return c;
  }

  // Keeps a connection whose exchange ended cleanly, watched while it waits; one past the
  // limit is closed.
  void PutIdle(ConnPtr c) {
    // Bytes past the end of a response mean the framing is not what we think: drop it.
    if (c->buffer.size() != 0) return;
    c->reused = true;
    std::lock_guard lock(mu);
    if (closed || idle.size() >= maxIdle) return;
    // Only the most recently used idle connections of each io context, the next to be taken
    // there, keep their read buffers: the others give theirs back.
    std::size_t sameHome = 0;
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i].home == c->home && ++sameHome == kIdleWithBuffer) {
        idle[i].conn->buffer.shrink_to_fit();
        break;
      }
    }
    std::weak_ptr<Pool> weak = weak_from_this();
    const Conn* key = c.get();
    const std::string address = c->stream->RemoteAddress();
    c->watched->Watch([weak, key, address](bool gotBytes) {
      if (gotBytes) {
        log::Root().With(texts::kFieldAddress, address).Debug(texts::kUnsolicitedUpstreamBytes);
      }
      if (auto pool = weak.lock()) pool->Drop(key);
    });
    const auto* home = c->home;
    idle.push_back(Idle{home, std::move(c)});
  }

  // Takes a connection that ended or spoke while idle out of the pool, closing it.
  void Drop(const Conn* key) {
    ConnPtr gone;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->conn.get() == key) {
          gone = std::move(it->conn);
          idle.erase(it);
          break;
        }
      }
    }
    // gone closes its stream as it goes, outside the lock.
  }

  // Closes every idle connection and pools none from now on.
  void Close() {
    std::vector<Idle> gone;
    {
      std::lock_guard lock(mu);
      closed = true;
      gone.swap(idle);
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(mu);
    return idle.size();
  }
};

// Pulls a response body off its connection; the connection goes back to the pool at the clean
// end, and is closed on any other ending.
class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(std::shared_ptr<Pool> owner, ConnPtr c,
                 std::unique_ptr<ResponseParser> p, bool reusable)
      : owner_(std::move(owner)), c_(std::move(c)), p_(std::move(p)), reusable_(reusable) {
    if (p_->is_done()) Finish();
  }
  ~ConnBodyReader() override = default;  // an unfinished connection closes with c_

  // Bytes of a length-framed body already buffered come back from the next Read as they are;
  // a chunked body's buffered bytes may be only part of a chunk's size line.
  bool Ready() const override { return !c_ || (!p_->chunked() && c_->buffer.size() != 0); }

  asio::awaitable<std::pair<std::size_t, Error>> Read(asio::mutable_buffer buf) override {
    for (;;) {
      if (err_) co_return std::pair{std::size_t{0}, err_};
      if (!c_) co_return std::pair{std::size_t{0}, errors::Eof()};
      if (buf.size() == 0) co_return std::pair{std::size_t{0}, Error()};
      auto& body = p_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      // read_some, not read: a read would wait for the whole buffer, holding back the bytes
      // of event streams and other slow bodies.
      auto [ec, ignored] = co_await http::async_read_some(c_->ref, c_->buffer, *p_, Tuple());
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = buf.size() - body.size;
      if (ec) {
        err_ = ReadError(ec, *c_->stream, true);
        c_.reset();
        if (n != 0) co_return std::pair{n, Error()};
        continue;
      }
      if (p_->is_done()) {
        Finish();
        if (n == 0) continue;
      }
      if (n != 0) co_return std::pair{n, Error()};
    }
  }

 private:
  void Finish() {
    if (reusable_ && p_->keep_alive()) owner_->PutIdle(std::move(c_));
    c_.reset();
  }

  std::shared_ptr<Pool> owner_;
  ConnPtr c_;
  std::unique_ptr<ResponseParser> p_;
  bool reusable_;
  Error err_;
};


// The response head read that runs beside the wait for "100 Continue".
struct HeadRead {
  explicit HeadRead(asio::any_io_executor ex) : signal(ex) {}
  asio::steady_timer signal;
  bool done = false;
  std::unique_ptr<ResponseParser> parser;
  error_code ec;
};

asio::awaitable<void> ReadHeadInto(ConnPtr c, bool headRequest, std::shared_ptr<HeadRead> hr) {
  auto r = co_await ReadFinalHead(c, headRequest, true);
  hr->parser = std::move(r.first);
  hr->ec = r.second;
  hr->done = true;
  hr->signal.cancel();
}

asio::awaitable<void> AwaitHead(std::shared_ptr<HeadRead> hr, Clock::duration limit) {
  if (hr->done) co_return;
  hr->signal.expires_after(limit);
  co_await hr->signal.async_wait(Tuple());
}


// Sends one request on c and reads the response head; the body is left to the returned reader.
asio::awaitable<RoundTripResult> Exchange(std::shared_ptr<Pool> pool, ConnPtr c,
                                          OutgoingRequest* req, bool* retryable) {
  RoundTripResult out;
  const bool headRequest = req->head.method() == http::verb::head;
  // The head is lent to the message, not copied, and goes back to the request however the
  // exchange ends: a retry on a fresh connection sends it again (what is set below is set
  // the same way again).
  http::request<http::buffer_body> msg(std::move(req->head));
  struct GiveBack {
    http::request_header<>& to;
    http::request<http::buffer_body>& from;
    ~GiveBack() { to = std::move(from.base()); }
  } giveBack{req->head, msg};
  msg.version(11);
  if (req->body) {
    if (req->contentLength) {
      msg.content_length(*req->contentLength);
    } else {
      msg.chunked(true);
    }
  } else {
    msg.erase(http::field::transfer_encoding);
    const auto m = msg.method();
    if ((req->contentLength && *req->contentLength == 0) || m == http::verb::post ||
        m == http::verb::put || m == http::verb::patch) {
      msg.content_length(0);
    } else {
      msg.erase(http::field::content_length);
    }
  }
  const bool requestKeepAlive = msg.keep_alive();
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = req->body != nullptr;

  // A reused connection that fails before the upstream said anything was most likely closed
  // while idle; a request without a body can be replayed on a fresh one, and so can any
  // request of which nothing was written.
  bool written = false;
  auto failEarly = [&](Error e) {
    *retryable = c->reused && (req->body == nullptr || !written);
    out.err = e;
    return std::move(out);
  };

  // The upstream closed (or spoke out of turn on) the pooled connection just as it was taken.
  if (c->watched->SpokeSinceClaim()) {
    c->stream->Close();
    co_return failEarly(errors::ClosedPipe());
  }

  // A request without a body is its head alone (written as Beast's serializer would): one
  // buffer and one write. One with a body goes through the serializer, which frames the body.
  std::optional<http::request_serializer<http::buffer_body>> sr;
  if (!req->body) {
    const std::string head = SerializeRequestHead(msg.base());
    auto [ec, n] = co_await asio::async_write(c->ref, asio::buffer(head), Tuple());
    written = n != 0;
    if (ec) co_return failEarly(WriteError(ec, *c->stream));
  } else {
    sr.emplace(msg);
    auto [ec, n] = co_await http::async_write_header(c->ref, *sr, Tuple());
    written = n != 0;
    if (ec) co_return failEarly(WriteError(ec, *c->stream));
  }
  written = true;

  bool bodySent = req->body == nullptr;
  bool finalBeforeBody = false;
  std::unique_ptr<ResponseParser> parser;
  std::shared_ptr<HeadRead> early;
  if (req->body && ExpectsContinue(msg.base())) {
    auto ex = co_await asio::this_coro::executor;
    early = std::make_shared<HeadRead>(ex);
    asio::co_spawn(ex, ReadHeadInto(c, headRequest, early), log::LogOnException(texts::kEarlyResponseReadTask));
    co_await AwaitHead(early, kExpectContinueTimeout);
    if (early->done) {
      if (early->ec) {
        Error e = ReadError(early->ec, *c->stream, c->buffer.size() != 0);
        co_return failEarly(e);
      }
      if (early->parser->get().result_int() == 100) {
        early.reset();  // go on: send the body, then read the real answer
      } else {
        finalBeforeBody = true;  // the upstream answered without wanting the body
        parser = std::move(early->parser);
        early.reset();
      }
    }
  }

  if (req->body && !finalBeforeBody) {
    std::vector<char> chunk(kRequestChunk);
    for (;;) {
      auto [n, rerr] = co_await req->body->Read(asio::buffer(chunk));
      if (rerr && !rerr.Is(errors::Eof())) {
        c->stream->Close();
        if (early) co_await AwaitHead(early, Clock::duration::max());
        out.err = rerr;
        co_return out;
      }
      const bool last = n == 0;
      msg.body().data = last ? nullptr : chunk.data();
      msg.body().size = n;
      msg.body().more = !last;
      auto [ec, w] = co_await http::async_write(c->ref, *sr, Tuple());
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        c->stream->Close();
        if (early) co_await AwaitHead(early, Clock::duration::max());
        out.err = WriteError(ec, *c->stream);
        co_return out;
      }
      if (last) break;
    }
    bodySent = true;
  }

  if (early) {
    co_await AwaitHead(early, Clock::duration::max());
    if (early->ec) {
      out.err = ReadError(early->ec, *c->stream, true);
      co_return out;
    }
    parser = std::move(early->parser);
    if (parser->get().result_int() == 100) parser.reset();
  }
  if (!parser) {
    const bool before = c->buffer.size() == 0;
    auto [p, ec] = co_await ReadFinalHead(c, headRequest, false);
    if (ec) {
      const bool gotSome = !before || p->got_some();
      if (!gotSome) co_return failEarly(ReadError(ec, *c->stream, false));
      out.err = ReadError(ec, *c->stream, true);
      co_return out;
    }
    parser = std::move(p);
  }

  const bool hasLength = parser->content_length().has_value();
  out.response.unknownLength = !hasLength && !parser->is_done();
  const bool reusable = requestKeepAlive && bodySent && !finalBeforeBody &&
                        parser->get().result_int() != 101;
  // The body reader needs only the parser's state, not the head's fields.
  out.response.head = std::move(parser->get().base());
  out.response.body =
      std::make_unique<ConnBodyReader>(std::move(pool), std::move(c), std::move(parser), reusable);
  co_return out;
}

}  // namespace

struct Transport::Impl {
  explicit Impl(std::size_t maxIdle) : pool(std::make_shared<Pool>(maxIdle)) {}
  Dialer dial;
  std::string address;
  std::optional<TlsConfig> tls;
  std::shared_ptr<TlsSessionCache> sessions;
  std::shared_ptr<Pool> pool;
  std::atomic<std::size_t> dials{0};

  asio::awaitable<DialResult> DialStream(std::vector<std::string> alpn) {
    dials.fetch_add(1, std::memory_order_relaxed);
    // The address the HTTP layer would pass is irrelevant: every connection of this transport
    // goes to the one upstream, through the tunnel.
    std::string network = "tcp";
    DialResult r = co_await dial(network, address, NoDeadline());
    if (r.err || !tls) co_return r;
    co_return co_await TlsClientHandshake(r.conn, tls->ctx, tls->serverName, tls->verify,
                                          std::move(alpn), DeadlineIn(kTlsHandshakeTimeout),
                                          sessions);
  }
};

Transport::Transport(Dialer dial, std::string upstreamAddress, std::optional<TlsConfig> tls,
                     std::size_t maxIdlePerUpstream)
    : impl_(std::make_shared<Impl>(maxIdlePerUpstream)) {
  impl_->dial = std::move(dial);
  impl_->address = std::move(upstreamAddress);
  impl_->tls = std::move(tls);
  if (impl_->tls) impl_->sessions = std::make_shared<TlsSessionCache>(kTlsSessionCacheSize);
}

Transport::~Transport() = default;

asio::awaitable<RoundTripResult> Transport::RoundTrip(OutgoingRequest& req) {
  auto impl = impl_;
  for (int attempt = 0;; ++attempt) {
    // The replay always takes a fresh connection: the other idle ones are as old as this one.
    ConnPtr c = nullptr;
    if (attempt == 0) {
      const auto ex = co_await asio::this_coro::executor;
      c = impl->pool->TakeIdle(&asio::query(ex, asio::execution::context));
    }
    if (!c) {
      std::vector<std::string> alpn{texts::kAlpnHttp11};
      DialResult d = co_await impl->DialStream(std::move(alpn));
      if (d.err) {
        RoundTripResult r;
        r.err = d.err;
        co_return r;
      }
      c = std::make_shared<Conn>(d.conn);
    }
    bool retryable = false;
    RoundTripResult r;
    if (req.body && ExpectsContinue(req.head)) {
      // The wait for "100 Continue" reads beside the writer: a strand of its own keeps the two
      // apart whatever executor the caller runs on.
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      auto op = Exchange(impl->pool, std::move(c), &req, &retryable);
      r = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    } else {
      // One operation at a time: the caller's executor serves.
      r = co_await Exchange(impl->pool, std::move(c), &req, &retryable);
    }
    if (r.err && retryable && attempt == 0) continue;
    co_return r;
  }
}

asio::awaitable<DialResult> Transport::DialBackend() {
  auto impl = impl_;
  std::vector<std::string> alpn{texts::kAlpnHttp11};
  co_return co_await impl->DialStream(std::move(alpn));
}

const std::string& Transport::Scheme() const {
  static const std::string kHttps = "https", kHttp = "http";
  return impl_->tls ? kHttps : kHttp;
}

std::size_t Transport::DialCount() const { return impl_->dials.load(std::memory_order_relaxed); }

std::size_t Transport::IdleCount() const {
  return impl_->pool->Size();
}

void Transport::Release() { impl_->pool->Close(); }

}  // namespace zephlin::routing
