#include "tunnel_server/proxy.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include "net/completion.hpp"
#include "net/tcp_stream.hpp"
#include "log/log.hpp"
#include "tunnel_server/server.hpp"
#include "proxy/response_wrapping.hpp"
#include "routing/tunnel_id.hpp"
#include "mux/endpoint.hpp"

namespace zephlin::tunnel_server {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr auto kUpgradeRefusalDeadline = std::chrono::seconds(10);

std::string FirstValue(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : std::string(it->value());
}

// The public request's body as the transport pulls it.
class PublicBody final : public routing::BodySource {
 public:
  explicit PublicBody(Request& r) : r_(r) {}
  asio::awaitable<std::pair<std::size_t, Err>> Read(asio::mutable_buffer buf) override {
    co_return co_await r_.ReadBody(buf);
  }

 private:
  Request& r_;
};

std::string ResponseStatusText(const http::response_header<>& h) {
  std::string reason(h.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(h.result()));
  return fmt::format("{} {}", h.result_int(), reason);
}

std::string SerializeRequestHead(const http::request_header<>& h) {
  std::string out(h.method_string());
  out += ' ';
  out += h.target();
  out += h.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& f : h) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Reads a response head from the backend; returns its length within buf.
asio::awaitable<std::pair<std::size_t, Err>> ReadResponseHead(StreamRef& s, beast::flat_buffer& buf) {
  using R = std::pair<std::size_t, Err>;
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    auto pos = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (pos != std::string_view::npos) co_return R{pos + 4, Err()};
    scanned = data.size();
    if (data.size() > kMaxHeaderBytes) co_return R{0, Err::New("net/http: server response headers exceeded 1048576 bytes")};
    auto [ec, n] = co_await s.async_read_some(buf.prepare(16 * 1024), kTuple);
    if (ec) {
      if (ec == asio::error::eof) co_return R{0, Err::New("unexpected EOF")};
      co_return R{0, s->ErrorFor(ec)};
    }
    buf.commit(n);
  }
}

asio::awaitable<void> Pipe(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  std::vector<char> buf(kCopyBuffer);
  StreamRef out(to);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(out, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // Either direction ending ends the relay: closing both wakes the other copy.
  from->Close();
  to->Close();
}

asio::awaitable<Err> WriteAll(const std::shared_ptr<ByteStream>& s, std::string_view data) {
  if (data.empty()) co_return Err();
  StreamRef ref(s);
  auto [ec, n] = co_await asio::async_write(ref, asio::buffer(data), kTuple);
  if (ec) co_return s->ErrorFor(ec);
  co_return Err();
}

}  // namespace

std::string NewRequestId() {
  // random_generator is not safe to share between threads.
  thread_local boost::uuids::random_generator gen;
  boost::uuids::uuid id = gen();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

void RemoveHopByHopHeaders(http::fields& f) {
  std::vector<std::string> named;
  auto range = f.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(n);
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    f.erase(h);
  }
}

void AppendForwardedFor(http::fields& f, const std::string& remoteAddr) {
  std::string host, port;
  std::string ip = SplitHostPort(remoteAddr, host, port) ? host : remoteAddr;
  if (ip.empty()) return;
  std::string prior;
  auto range = f.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    if (!prior.empty()) prior += ", ";
    prior += it->value();
  }
  f.set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
}

bool BuildLocation(const std::string& scheme, const std::string& host, const std::string& requestUri,
                   std::string& location) {
  std::string text = scheme + "://" + host + requestUri;
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  // The Host must be the whole authority: "a/b" or "a?b" would move bytes into the path.
  if (u->encoded_host_and_port() != host) return false;
  if (u->has_port() && u->port().empty()) return false;
  location = std::string(u->buffer());
  return true;
}

asio::awaitable<routing::RoundTripResult> DebugTransport::RoundTrip(routing::OutgoingRequest& req) {
  const bool trace = boost::algorithm::iequals(FirstValue(req.head, "X-Corvane-Trace-Round-Trip"), "true");
  auto entry = log::Root()
                   .With("requestId", FirstValue(req.head, "X-Request-Id"))
                   .With("routeId", ID)
                   .WithOpt("tunnelId", tunnelId_);
  if (trace) entry.Info("Before sending request");
  auto result = co_await transport_->RoundTrip(req);
  if (trace) {
    if (!result.err) {
      entry.With("statusCode", ResponseStatusText(result.response.head)).Info("After receiving response");
    } else {
      entry.WithError(result.err).Info("After receiving response");
    }
  }
  co_return result;
}

void Server::Error(ResponseWriter& w, const HttpRequest& r, const Err& err) {
  log::Root()
      .With("requestId", FirstValue(r.head, "X-Request-Id"))
      .With("statusCode", 500)
      .WithError(err)
      .Error("Tunnel error");
  mux::DefaultErrorWriter(w, r, 500, err);
}

namespace {

// Relays an upgrade request through the route's transport; see Server::proxy.
asio::awaitable<void> RelayUpgrade(Response& w, Request& r, routing::Transport& transport) {
  auto dialed = co_await transport.DialBackend();
  std::shared_ptr<ByteStream> backend = dialed.conn;
  Err derr = dialed.err;
  if (derr) {
    Server::Error(w, r, derr.Wrap("error dialing backend"));
    co_return;
  }
  struct Closer {
    std::shared_ptr<ByteStream> s;
    bool armed = true;
    ~Closer() {
      if (armed && s) s->Close();
    }
  } closeBackend{backend};

  http::request_header<> out = r.head;
  out.version(11);
  AppendForwardedFor(out, r.remoteAddr);
  if (auto err = co_await WriteAll(backend, SerializeRequestHead(out))) {
    Server::Error(w, r, err.Wrap("error sending request"));
    co_return;
  }
  StreamRef ref(backend);
  beast::flat_buffer buf;
  auto [headLen, herr] = co_await ReadResponseHead(ref, buf);
  if (herr) {
    Server::Error(w, r, herr);
    co_return;
  }
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
  parser.body_limit(boost::none);
  error_code pec;
  parser.put(asio::buffer(buf.data().data(), headLen), pec);
  if (pec || !parser.is_header_done()) {
    Server::Error(w, r, Err::FromCode(pec, "malformed HTTP response: " + pec.message()));
    co_return;
  }
  const unsigned status = parser.get().result_int();
  if (status != 101 && status < 400) {
    Server::Error(w, r, Err::New(fmt::format("invalid upgrade response: status code {}", status)));
    co_return;
  }

  std::shared_ptr<ByteStream> client;
  std::string clientBuffered;
  if (auto err = w.Hijack(client, clientBuffered)) {
    Server::Error(w, r, err);
    co_return;
  }
  const std::string_view raw(static_cast<const char*>(buf.data().data()), buf.size());

  if (status == 101) {
    closeBackend.armed = false;
    if (auto err = co_await WriteAll(client, raw)) {
      client->Close();
      backend->Close();
      co_return;
    }
    if (auto err = co_await WriteAll(backend, clientBuffered)) {
      client->Close();
      backend->Close();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (Pipe(client, backend) && Pipe(backend, client));
    co_return;
  }

  // A refusal: pass the upstream's answer on, bounded in time, and end the connection.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(kUpgradeRefusalDeadline);
  deadline.async_wait([client, backend](error_code ec) {
    if (ec) return;
    client->Close();
    backend->Close();
  });
  bool done = false;
  if (!co_await WriteAll(client, raw.substr(0, headLen))) {
    // Feed the body through the parser only to learn where the answer ends.
    std::vector<char> scratch(kCopyBuffer);
    buf.consume(headLen);
    while (!parser.is_done()) {
      if (buf.size() > 0) {
        std::string_view chunk(static_cast<const char*>(buf.data().data()), buf.size());
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        error_code ec;
        auto n = parser.put(buf.data(), ec);
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) break;
        if (co_await WriteAll(client, chunk.substr(0, n))) break;
        buf.consume(n);
        if (n > 0) continue;
      }
      auto [ec, n] = co_await ref.async_read_some(buf.prepare(kCopyBuffer), kTuple);
      if (ec) {
        if (ec == asio::error::eof) {
          error_code eec;
          parser.put_eof(eec);
        }
        break;
      }
      buf.commit(n);
    }
    done = parser.is_done();
  }
  (void)done;
  deadline.cancel();
  client->Close();
}

}  // namespace

asio::awaitable<void> Server::Proxy(Response& w, Request& r) {
  const std::string requestId = FirstValue(r.head, "X-Request-Id");
  const auto tunnelId = routing::GetTunnelId(r.Host());
  w.Header().set("target-dns-name", FirstValue(r.head, "target-dns-name"));
  w.Header().set("original-host", FirstValue(r.head, "original-host"));

  auto route = router_.Lookup(r.head);
  if (!route) {
    log::Root()
        .With("host", r.Host())
        .With("requestId", requestId)
        .WithOpt("tunnelId", tunnelId)
        .Info("Tunnel connection doesn't exist");
    w.WriteHeader(503);
    co_return;
  }

  const std::string zephlinId = NewRequestId();
  log::Root()
      .With("host", r.Host())
      .With("requestId", requestId)
      .WithOpt("tunnelId", tunnelId)
      .Info(fmt::format("Proxy: {} => {}", std::string_view(r.head.method_string()), std::string_view(r.head.target())));
  r.head.set("X-Zephlin-Id", zephlinId);

  const std::string host = r.Host();
  const bool wrap = !DisableWrapTransport;
  std::string location;
  if (!host.empty() && !BuildLocation(route->Scheme, host, r.RequestURI(), location)) {
    // The Host cannot address anything with this scheme; nothing is sent on.
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("400 Bad Request: invalid Host header");
    co_return;
  }
  w.Header().set("upstream-alive", "true");

  if (HeaderHasToken(r.head, http::field::connection, "upgrade")) {
    co_await RelayUpgrade(w, r, *route->transport);
    co_return;
  }

  if (host.empty()) {
    Err err = Err::New("http: no Host in request URL");
    Server::Error(w, r, wrap ? err.Wrap("error trying to reach service") : err);
    co_return;
  }

  routing::OutgoingRequest out;
  out.head = r.head;
  out.head.version(11);
  out.head.target(r.RequestURI());
  RemoveHopByHopHeaders(out.head);
  AppendForwardedFor(out.head, r.remoteAddr);
  if (wrap) proxy::WrapRequest(out.head, r.rawPath, r.absoluteScheme, r.absoluteHost);
  PublicBody body(r);
  out.head.erase(http::field::content_length);
  if (r.HasBody()) {
    out.body = &body;
    out.contentLength = r.ContentLength();
    if (out.contentLength) {
      out.head.set(http::field::content_length, std::to_string(*out.contentLength));
    } else {
      out.head.set(http::field::transfer_encoding, "chunked");
    }
  } else if (r.head.count(http::field::content_length)) {
    out.head.set(http::field::content_length, "0");
  }

  DebugTransport transport(route->ID, route->transport, tunnelId);
  auto result = co_await transport.RoundTrip(out);
  if (result.err) {
    Server::Error(w, r, wrap ? result.err.Wrap("error trying to reach service") : result.err);
    co_return;
  }
  auto& resp = result.response;
  if (wrap) {
    if (auto err = proxy::WrapResponseHeaders(resp.head)) {
      Server::Error(w, r, err.Wrap("Internal error occurred"));
      co_return;
    }
  }
  const unsigned status = resp.head.result_int();

  if (wrap && proxy::NeedsHtmlRewrite(resp.head)) {
    std::string document;
    std::vector<char> chunk(kCopyBuffer);
    for (;;) {
      auto [n, err] = co_await resp.body->Read(asio::buffer(chunk));
      document.append(chunk.data(), n);
      if (err.Is(errors::Eof())) break;
      if (err) {
        Server::Error(w, r, err.Wrap("Internal error occurred"));
        co_return;
      }
    }
    auto [rewritten, rerr] = proxy::RewriteHtmlBody(document, FirstValue(resp.head, "Content-Encoding"));
    if (rerr) {
      Server::Error(w, r, rerr.Wrap("Internal error occurred"));
      co_return;
    }
    RemoveHopByHopHeaders(resp.head);
    resp.head.erase(http::field::content_length);
    for (const auto& f : resp.head) w.Header().insert(f.name_string(), f.value());
    w.WriteHeader(status);
    w.Write(rewritten);
    co_return;
  }

  std::optional<std::uint64_t> length;
  if (!resp.unknownLength) {
    auto it = resp.head.find(http::field::content_length);
    if (it != resp.head.end()) {
      std::uint64_t v = 0;
      bool ok = !it->value().empty();
      for (char c : it->value()) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) length = v;
    }
  }
  RemoveHopByHopHeaders(resp.head);
  for (const auto& f : resp.head) w.Header().insert(f.name_string(), f.value());
  if (co_await w.StartStream(status, length)) co_return;
  // Every chunk goes to the client as soon as it arrives, which keeps within the 200 ms bound
  // on held bytes and gives event streams and unframed bodies their immediate flush.
  std::vector<char> chunk(kCopyBuffer);
  for (;;) {
    auto [n, err] = co_await resp.body->Read(asio::buffer(chunk));
    if (n > 0 && co_await w.WriteStream(asio::buffer(chunk.data(), n))) {
      // The public client went away; dropping the body reader releases the tunnel stream.
      w.Abort();
      co_return;
    }
    if (err.Is(errors::Eof())) break;
    if (err) {
      // The upstream broke mid-body: the client must not take the short answer as whole.
      w.Abort();
      co_return;
    }
  }
  co_await w.EndStream();
}

}  // namespace zephlin::tunnel_server
