#include "http_server/http_server.hpp"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/completion.hpp"
#include "net/strand.hpp"
#include "net/tcp_stream.hpp"
#include "log/log.hpp"

namespace zephlin::http_server {

namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Unread body bytes the server reads and drops to keep a connection alive after a handler
// that did not read the whole body; beyond this the connection is closed instead.
constexpr std::uint64_t kMaxDrain = 256 * 1024;

std::string StatusText(unsigned code) {
  auto reason = http::obsolete_reason(http::int_to_status(code));
  if (reason == "<unknown-status>" || reason.empty()) return "status code " + std::to_string(code);
  return std::string(reason);
}

bool BodyForbidden(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding line, in order, lower-cased.
std::vector<std::string> TransferCodings(const http::fields& f) {
  std::vector<std::string> out;
  auto range = f.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      auto item = Trim(v.substr(0, comma));
      // Parameters (";q=...") do not change which coding it is.
      item = Trim(item.substr(0, item.find(';')));
      std::string lower(item);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(lower));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

void SerializeHead(std::string& out, unsigned status, const http::fields& f) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  for (const auto& field : f) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

void NotFound(ResponseWriter& w) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found");
}

// One accepted connection: reads requests one at a time and hands each to the server's
// handler. Lives for the Run coroutine; Request and Response point back to it only while it
// serves them.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<HttpServer> srv, std::shared_ptr<TcpStream> s)
      : srv_(std::move(srv)), tcp_(s), stream_(std::move(s)), ref_(stream_) {}

  asio::awaitable<void> Run();

  // A failed write ends the connection's output: nothing more is sent on it.
  asio::awaitable<Error> WriteRaw(const std::vector<asio::const_buffer>& bufs) {
    if (writeErr_) co_return writeErr_;
    auto [ec, n] = co_await asio::async_write(ref_, bufs, kTuple);
    if (ec) {
      closeAfter_ = true;
      writeErr_ = stream_->ErrorFor(ec);
      co_return writeErr_;
    }
    co_return Error();
  }
  asio::awaitable<Error> WriteRaw(std::string_view s) {
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(s));
    co_return co_await WriteRaw(bufs);
  }

  asio::awaitable<std::pair<std::size_t, Error>> ReadBody(asio::mutable_buffer buf);
  asio::awaitable<Error> StartStream(Response& w, unsigned status, std::optional<std::uint64_t> length);
  Error Hijack(Response& w, std::shared_ptr<ByteStream>& stream, std::string& buffered);

 private:
  enum class HeadResult { Ok, Closed, TooLarge, Bad };
  asio::awaitable<std::pair<HeadResult, std::size_t>> ReadHead();
  asio::awaitable<void> Refuse(unsigned status, std::string_view text);
  // Checks the parsed head; returns 0 when it may be served, else the status to refuse with.
  unsigned CheckHead(Request& r);
  asio::awaitable<void> Finish(Response& w);
  asio::awaitable<bool> DrainBody();
  void PrepareConnectionHeader(http::fields& f);
  asio::awaitable<void> LingerClose();

  std::shared_ptr<HttpServer> srv_;
  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<ByteStream> stream_;
  StreamRef ref_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
  std::uint64_t id_ = 0;
  bool closeAfter_ = false;
  Error writeErr_;  // the first write failure, after which nothing is written
  bool head_ = false;  // serving a HEAD request
  unsigned version_ = 11;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool hijacked_ = false;
  bool bodyFailed_ = false;

  friend class HttpServer;
  friend class Response;
};

// ---- Request ----

std::string Request::Host() const {
  auto it = head.find(http::field::host);
  return it == head.end() ? std::string() : std::string(it->value());
}

std::string Request::RequestURI() const {
  std::string s = rawPath.empty() ? "/" : rawPath;
  if (hasQuery) {
    s += '?';
    s += rawQuery;
  }
  return s;
}

bool Request::HasBody() const {
  if (head.count(http::field::transfer_encoding) > 0) return true;
  auto len = ContentLength();
  return len && *len > 0;
}

std::optional<std::uint64_t> Request::ContentLength() const {
  if (head.count(http::field::transfer_encoding) > 0) return std::nullopt;
  auto it = head.find(http::field::content_length);
  if (it == head.end()) return std::uint64_t{0};
  std::uint64_t v = 0;
  for (char c : it->value()) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

asio::awaitable<std::pair<std::size_t, Error>> Request::ReadBody(asio::mutable_buffer buf) {
  if (!conn_) co_return std::pair<std::size_t, Error>{0, Error::New("http: invalid Read on closed Body")};
  co_return co_await conn_->ReadBody(buf);
}

asio::awaitable<std::pair<std::size_t, Error>> HttpConnection::ReadBody(asio::mutable_buffer buf) {
  using R = std::pair<std::size_t, Error>;
  if (!parser_ || parser_->is_done()) co_return R{0, Error()};
  if (bodyFailed_) co_return R{0, Error::New("http: invalid Read on closed Body")};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (auto err = co_await WriteRaw(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) co_return R{0, err};
  }
  if (buf.size() == 0) co_return R{0, Error()};
  auto& body = parser_->get().body();
  body.data = buf.data();
  body.size = buf.size();
  body.more = true;
  for (;;) {
    if (buf_.size() > 0) {
      error_code ec;
      auto n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      std::size_t filled = buf.size() - body.size;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        bodyFailed_ = true;
        closeAfter_ = true;
        body.data = nullptr;
        co_return R{0, Error::FromCode(ec, "http: malformed request body: " + ec.message())};
      }
      if (filled > 0 || parser_->is_done()) {
        body.data = nullptr;
        co_return R{filled, Error()};
      }
      if (n > 0) continue;
    }
    auto [ec, n] = co_await ref_.async_read_some(buf_.prepare(64 * 1024), kTuple);
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      body.data = nullptr;
      if (ec == asio::error::eof) co_return R{0, Error::New("unexpected EOF")};
      co_return R{0, stream_->ErrorFor(ec)};
    }
    buf_.commit(n);
  }
}

// ---- Response ----

void Response::WriteHeader(unsigned status) {
  if (status_ != 0 || hijacked_) return;
  status_ = status;
}

void Response::Write(std::string_view data) {
  if (hijacked_ || streaming_) return;
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

Error Response::Hijack(std::shared_ptr<ByteStream>& stream, std::string& buffered) {
  if (!conn_) return Error::New("http: connection has been hijacked");
  return conn_->Hijack(*this, stream, buffered);
}

asio::awaitable<Error> Response::StartStream(unsigned status, std::optional<std::uint64_t> length) {
  if (!conn_ || hijacked_) co_return Error::New("http: connection has been hijacked");
  if (streaming_) co_return Error::New("http: response already started");
  co_return co_await conn_->StartStream(*this, status, length);
}

asio::awaitable<Error> Response::WriteStream(asio::const_buffer data) {
  if (!streaming_ || streamEnded_ || aborted_) co_return Error::New("http: response not streaming");
  if (noBody_ || data.size() == 0) co_return Error();
  if (remaining_) {
    if (data.size() > *remaining_) {
      aborted_ = true;
      conn_->closeAfter_ = true;
      co_return Error::New("http: wrote more than the declared Content-Length");
    }
    *remaining_ -= data.size();
  }
  if (chunked_) {
    std::string sizeLine = fmt::format("{:x}\r\n", data.size());
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(sizeLine));
    bufs.push_back(data);
    bufs.push_back(asio::const_buffer("\r\n", 2));
    co_return co_await conn_->WriteRaw(bufs);
  }
  std::vector<asio::const_buffer> bufs;
  bufs.push_back(data);
  co_return co_await conn_->WriteRaw(bufs);
}

asio::awaitable<Error> Response::EndStream() {
  if (!streaming_ || streamEnded_) co_return Error();
  streamEnded_ = true;
  if (aborted_) co_return Error();
  if (remaining_ && *remaining_ > 0 && !noBody_) {
    // The announced length was not met: only closing tells the client.
    Abort();
    co_return Error::New("http: response body shorter than its Content-Length");
  }
  if (chunked_ && !noBody_) co_return co_await conn_->WriteRaw(std::string_view("0\r\n\r\n"));
  co_return Error();
}

void Response::Abort() {
  aborted_ = true;
  if (conn_) conn_->closeAfter_ = true;
}

// ---- HttpConnection ----

void HttpConnection::PrepareConnectionHeader(http::fields& f) {
  if (HeaderHasToken(f, http::field::connection, "close")) closeAfter_ = true;
  if (srv_->Closing()) closeAfter_ = true;
  if (closeAfter_) {
    f.set(http::field::connection, "close");
  } else if (version_ == 10) {
    f.set(http::field::connection, "keep-alive");
  }
}

asio::awaitable<Error> HttpConnection::StartStream(Response& w, unsigned status,
                                                   std::optional<std::uint64_t> length) {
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
    f.set(http::field::transfer_encoding, "chunked");
    w.chunked_ = true;
  } else {
    w.closeDelimited_ = true;
    closeAfter_ = true;
  }
  PrepareConnectionHeader(f);
  std::string head;
  SerializeHead(head, status, f);
  co_return co_await WriteRaw(head);
}

Error HttpConnection::Hijack(Response& w, std::shared_ptr<ByteStream>& stream, std::string& buffered) {
  if (hijacked_) return Error::New("http: connection has been hijacked");
  if (w.streaming_) return Error::New("http: cannot take over a connection after the response started");
  hijacked_ = true;
  w.hijacked_ = true;
  stream = stream_;
  auto data = buf_.data();
  buffered.assign(static_cast<const char*>(data.data()), data.size());
  buf_.consume(buf_.size());
  srv_->Untrack(id_);
  return Error();
}

asio::awaitable<std::pair<HttpConnection::HeadResult, std::size_t>> HttpConnection::ReadHead() {
  using R = std::pair<HeadResult, std::size_t>;
  std::size_t scanned = 0;
  bool active = buf_.size() > 0;
  if (active) srv_->SetIdle(id_, false);
  for (;;) {
    // Empty lines before a request line are ignored (RFC 9112 §2.2).
    while (buf_.size() >= 2 && static_cast<const char*>(buf_.data().data())[0] == '\r' &&
           static_cast<const char*>(buf_.data().data())[1] == '\n') {
      buf_.consume(2);
      scanned = 0;
    }
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    for (std::size_t i = scanned; i < data.size(); ++i) {
      if (data[i] != '\n') continue;
      if (i == 0 || data[i - 1] != '\r') co_return R{HeadResult::Bad, 0};
      if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
        if (i + 1 > kMaxHeaderBytes) co_return R{HeadResult::TooLarge, 0};
        co_return R{HeadResult::Ok, i + 1};
      }
    }
    scanned = data.size();
    if (data.size() > kMaxHeaderBytes) co_return R{HeadResult::TooLarge, 0};
    auto [ec, n] = co_await ref_.async_read_some(buf_.prepare(16 * 1024), kTuple);
    if (ec) co_return R{HeadResult::Closed, 0};
    buf_.commit(n);
    if (!active) {
      active = true;
      srv_->SetIdle(id_, false);
    }
  }
}

asio::awaitable<void> HttpConnection::Refuse(unsigned status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(text);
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

unsigned HttpConnection::CheckHead(Request& r) {
  auto& h = r.head;
  version_ = h.version();
  // A later 1.x minor version is served as 1.1 (RFC 9110 §2.5).
  if (version_ > 11 && version_ < 20) version_ = 11;
  if (version_ != 10 && version_ != 11) return 505;
  auto hosts = h.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && version_ == 11)) return 400;
  if (h.count(http::field::transfer_encoding) > 0) {
    if (version_ == 10) return 400;
    if (h.count(http::field::content_length) > 0) return 400;
    auto codings = TransferCodings(h);
    if (codings.empty() || codings.back() != "chunked") return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") != 1) return 400;
    // Only chunked framing is decoded here; passing other codings on would hand the upstream a
    // body it cannot recognise, since Transfer-Encoding is not forwarded.
    if (codings.size() != 1) return 501;
  }
  std::optional<std::string> length;
  auto lens = h.equal_range(http::field::content_length);
  for (auto it = lens.first; it != lens.second; ++it) {
    auto v = Trim(it->value());
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 400;
    if (length && *length != v) return 400;
    length = std::string(v);
  }
  if (length && h.count(http::field::content_length) > 1) {
    h.set(http::field::content_length, *length);
  }

  // The request target.
  std::string_view target = h.target();
  if (target.empty()) return 400;
  if (h.method() == http::verb::connect) {
    r.rawPath.clear();
    r.path.clear();
    return 0;
  }
  if (target == "*") {
    if (h.method() != http::verb::options) return 400;
    r.rawPath = "*";
    r.path = "*";
    return 0;
  }
  std::string_view pathPart;
  if (target.front() == '/') {
    auto q = target.find('?');
    pathPart = target.substr(0, q);
    if (q != std::string_view::npos) {
      r.hasQuery = true;
      r.rawQuery = std::string(target.substr(q + 1));
    }
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return 400;
    r.absoluteScheme = std::string(u->scheme());
    r.absoluteHost = std::string(u->encoded_host_and_port());
    pathPart = u->encoded_path();
    if (u->has_query()) {
      r.hasQuery = true;
      r.rawQuery = std::string(u->encoded_query());
    }
    // The authority of an absolute request line stands for the Host header (RFC 9112 §3.2.2).
    h.set(http::field::host, r.absoluteHost);
  }
  r.rawPath = std::string(pathPart);
  if (!PercentDecode(pathPart, r.path)) return 400;
  return 0;
}

asio::awaitable<bool> HttpConnection::DrainBody() {
  if (!parser_ || parser_->is_done()) co_return true;
  if (bodyFailed_) co_return false;
  // A client still waiting for 100 Continue has not sent the body; do not ask for it now.
  if (expectContinue_ && !continueSent_) co_return false;
  std::uint64_t drained = 0;
  std::vector<char> scratch(16 * 1024);
  while (!parser_->is_done()) {
    auto [n, err] = co_await ReadBody(asio::buffer(scratch));
    if (err) co_return false;
    drained += n;
    if (drained > kMaxDrain) co_return false;
  }
  co_return true;
}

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

asio::awaitable<void> HttpConnection::Run() {
  id_ = srv_->Track(stream_);
  onChunk_ = [](std::uint64_t, beast::string_view ext, error_code& ec) {
    // A bare CR or LF inside an extension lets two parsers disagree on where the chunk starts.
    if (ext.find('\n') != beast::string_view::npos || ext.find('\r') != beast::string_view::npos)
      ec = http::error::bad_chunk_extension;
  };
  const std::string remote = stream_->RemoteAddress();
  for (;;) {
    srv_->SetIdle(id_, true);
    if (srv_->Closing()) break;
    auto [result, headLen] = co_await ReadHead();
    if (result == HeadResult::Closed) break;
    if (result == HeadResult::TooLarge) {
      co_await Refuse(431, "431 Request Header Fields Too Large");
      break;
    }
    if (result == HeadResult::Bad) {
      co_await Refuse(400, "400 Bad Request");
      break;
    }
    std::string_view headText(static_cast<const char*>(buf_.data().data()), headLen);
    // obs-fold: a field line that starts with white space continues the previous one; such
    // lines are refused rather than unfolded (RFC 9112 §5.2).
    bool folded = false;
    for (std::size_t pos = headText.find("\r\n"); pos != std::string_view::npos && pos + 2 < headText.size();
         pos = headText.find("\r\n", pos + 2)) {
      char c = headText[pos + 2];
      if (c == ' ' || c == '\t') {
        folded = true;
        break;
      }
    }
    if (folded) {
      co_await Refuse(400, "400 Bad Request");
      break;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(onChunk_);
    error_code ec;
    auto used = parser_->put(asio::buffer(buf_.data().data(), headLen), ec);
    if (ec || !parser_->is_header_done()) {
      co_await Refuse(400, "400 Bad Request");
      break;
    }
    buf_.consume(used);

    Request req;
    req.head = parser_->get().base();
    req.remoteAddr = remote;
    unsigned refusal = CheckHead(req);
    if (refusal == 505) {
      co_await Refuse(505, "505 HTTP Version Not Supported");
      break;
    }
    if (refusal == 501) {
      co_await Refuse(501, "Unsupported transfer encoding");
      break;
    }
    if (refusal) {
      co_await Refuse(400, "400 Bad Request");
      break;
    }
    head_ = req.head.method() == http::verb::head;
    expectContinue_ = boost::algorithm::iequals(req.head[http::field::expect], "100-continue") && req.HasBody();
    continueSent_ = false;
    bodyFailed_ = false;
    closeAfter_ = !parser_->get().keep_alive();
    // Check the chunk header that came with the head before the request goes anywhere.
    if (parser_->chunked() && buf_.size() > 0) {
      parser_->get().body().data = nullptr;
      parser_->get().body().size = 0;
      error_code cec;
      auto n = parser_->put(buf_.data(), cec);
      buf_.consume(n);
      if (cec && cec != http::error::need_buffer && cec != http::error::need_more) {
        co_await Refuse(400, "400 Bad Request");
        break;
      }
    }

    if (req.rawPath == "*") {
      Response w;
      w.conn_ = this;
      w.WriteHeader(200);
      co_await Finish(w);
    } else {
      Request& r = req;
      r.conn_ = this;
      Response w;
      w.conn_ = this;
      co_await srv_->handler_(w, r);
      r.conn_ = nullptr;
      if (hijacked_) co_return;
      co_await Finish(w);
      w.conn_ = nullptr;
    }
    if (closeAfter_ || srv_->Closing()) {
      if (bodyFailed_ || (parser_ && !parser_->is_done())) co_await LingerClose();
      break;
    }
    if (!co_await DrainBody()) {
      co_await LingerClose();
      break;
    }
  }
  stream_->Close();
  srv_->Untrack(id_);
}

// ---- HttpServer ----

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler)
    : ex_(ex), strand_(asio::make_strand(ex)), handler_(std::move(handler)), drained_(strand_) {
  drained_.expires_at(asio::steady_timer::time_point::max());
}

HttpServer::~HttpServer() = default;

Error HttpServer::Listen(const std::string& address, int port) {
  std::string host = address.empty() ? "0.0.0.0" : address;
  const std::string text = "listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                           ":" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) return Error::New(text + "address " + std::to_string(port) + ": invalid port");
  error_code ec;
  tcp::endpoint ep;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(ex_);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) return Error::FromCode(ec, text + "lookup " + host + ": " + ec.message());
    ep = results.begin()->endpoint();
  }
  auto acc = std::make_unique<tcp::acceptor>(strand_);
  acc->open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec, text + "socket: " + ec.message());
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error::FromCode(ec, text + "bind: " + ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, text + "listen: " + ec.message());
  port_ = acc->local_endpoint().port();
  acceptor_ = std::move(acc);
  return Error();
}

namespace {

void LogConnectionException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Root().WithError(Error::New(ex.what())).Error("http: panic serving connection");
  }
}

}  // namespace

// Coroutines below take their owners as parameters rather than lambda captures: a parameter is
// copied into the coroutine frame, a capture lives in a closure that co_spawn may move.
asio::awaitable<void> HttpServer::RunConnection(std::shared_ptr<HttpConnection> conn) { co_await conn->Run(); }

asio::awaitable<Error> HttpServer::AcceptLoop(std::shared_ptr<HttpServer> self) {
  asio::steady_timer backoff(self->strand_);
  std::chrono::milliseconds wait{0};
  for (;;) {
    if (self->Closing()) co_return ErrServerClosed();
    auto strand = MakeStrand(self->ex_);
    tcp::socket sock(strand);
    auto [ec] = co_await self->acceptor_->async_accept(sock, kTuple);
    if (ec) {
      if (self->Closing()) co_return ErrServerClosed();
      // Running out of descriptors or buffers passes; back off instead of ending.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        wait = wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(wait);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      co_return Error::FromCode(ec, "accept tcp: " + ec.message());
    }
    wait = std::chrono::milliseconds(0);
    auto conn = std::make_shared<HttpConnection>(self, std::make_shared<TcpStream>(std::move(sock)));
    asio::co_spawn(strand, RunConnection(std::move(conn)), LogConnectionException);
  }
}

asio::awaitable<Error> HttpServer::Serve() {
  if (!acceptor_) co_return Error::New("http: Serve called before Listen");
  co_return co_await asio::co_spawn(strand_, AcceptLoop(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> HttpServer::ShutdownOnStrand(std::shared_ptr<HttpServer> self) {
  if (self->acceptor_) {
    error_code ignored;
    self->acceptor_->close(ignored);
  }
  {
    std::lock_guard lock(self->mu_);
    for (auto& [id, t] : self->conns_) {
      if (!t.idle) continue;
      if (auto s = t.stream.lock()) {
        asio::post(s->get_executor(), [s] { s->Close(); });
      }
    }
  }
  co_await self->WaitDrained();
}

asio::awaitable<Error> HttpServer::Shutdown() {
  closing_.store(true, std::memory_order_release);
  co_await asio::co_spawn(strand_, ShutdownOnStrand(shared_from_this()), asio::use_awaitable);
  co_return Error();
}

asio::awaitable<void> HttpServer::WaitDrained() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) co_return;
    }
    co_await drained_.async_wait(kTuple);
  }
}

std::uint64_t HttpServer::Track(const std::shared_ptr<ByteStream>& s) {
  std::lock_guard lock(mu_);
  auto id = nextId_++;
  conns_[id] = Tracked{s, true};
  return id;
}

void HttpServer::SetIdle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.idle = idle;
}

void HttpServer::Untrack(std::uint64_t id) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (conns_.erase(id) == 0) return;
    wake = conns_.empty() && Closing();
  }
  if (wake) {
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->drained_.cancel(); });
  }
}

std::size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// ---- ServeMux ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out += '/';
  return out;
}

void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().set(http::field::location, location);
  auto m = r.head.method();
  if (m == http::verb::get || m == http::verb::head) {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (m == http::verb::get) w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void ServeMux::Handle(std::string pattern, Handler handler) { entries_[std::move(pattern)] = std::move(handler); }

const Handler* ServeMux::Match(const std::string& path) const {
  if (auto it = entries_.find(path); it != entries_.end()) return &it->second;
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : entries_) {
    if (pattern.empty() || pattern.back() != '/') continue;
    if (pattern.size() > bestLen && path.compare(0, pattern.size(), pattern) == 0) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  return best;
}

asio::awaitable<void> ServeMux::Serve(Response& w, Request& r) const {
  if (r.head.method() != http::verb::connect) {
    std::string clean = CleanPath(r.path);
    std::string query = r.hasQuery ? "?" + r.rawQuery : std::string();
    // A subtree asked for without its trailing slash.
    if (entries_.find(clean) == entries_.end() && entries_.count(clean + "/")) {
      RedirectPermanent(w, r, EscapePath(clean + "/") + query);
      co_return;
    }
    if (clean != r.path) {
      RedirectPermanent(w, r, EscapePath(clean) + query);
      co_return;
    }
  }
  const Handler* h = Match(r.path);
  if (!h) {
    NotFound(w);
    co_return;
  }
  co_await (*h)(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](Response& w, Request& r) -> asio::awaitable<void> { co_await Serve(w, r); };
}

}  // namespace zephlin::http_server
