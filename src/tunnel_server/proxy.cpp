// The proxy of public requests into the tunnels: Server::Proxy and its error responder
// Server::Error. The proxy layer (src/proxy) holds the parts that are not particular to the
// tunnel server.

#include <iterator>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/endpoint.hpp"
#include "net/text.hpp"
#include "net/uuid.hpp"
#include "proxy/debug_transport.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/response_relay.hpp"
#include "proxy/response_wrapping.hpp"
#include "proxy/upgrade_relay.hpp"
#include "routing/tunnel_id.hpp"
#include "tunnel_server/public_request_record.hpp"
#include "tunnel_server/server.hpp"
#include "tunnel_server/texts.hpp"

namespace zephlin::tunnel_server {

namespace {

using TunnelId = std::optional<std::string>;

// Whether the client takes HTML: an Accept range of text/html whose q is not 0 (browsers ask so
// for pages; API clients and curl do not).
bool WantsHtml(const http::fields& head) {
  auto range = head.equal_range(http::field::accept);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    for (;;) {
      auto comma = v.find(',');
      auto item = v.substr(0, comma);
      auto semi = item.find(';');
      if (boost::algorithm::iequals(TrimOws(item.substr(0, semi)), texts::kTextHtml)) {
        // "q=0" (or 0.0, 0.000) refuses the type.
        auto params = semi == std::string_view::npos ? std::string_view() : item.substr(semi);
        auto q = params.find("q=");
        bool refused = false;
        if (q != std::string_view::npos) {
          auto value = TrimOws(params.substr(q + 2));
          value = value.substr(0, value.find(';'));
          refused = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
        }
        if (!refused) return true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A short page for a browser, with the status of the plain answer.
void WriteErrorPage(ResponseWriter& w, unsigned status, std::string_view title, std::string_view text,
                    std::string_view host) {
  const std::string para = fmt::format(fmt::runtime(text), HtmlEscape(host));
  w.Header().set(http::field::content_type, texts::kHtmlContentType);
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(status);
  w.Write(fmt::format(fmt::runtime(texts::kErrorPage), title, para));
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

// The route for the request's Host (the lookup may rewrite Host). Without one, logs and
// answers 503.
std::optional<routing::Route> LookUpRoute(routing::Router& router, Response& w, Request& r,
                                          const std::string& requestId, const TunnelId& tunnelId) {
  auto route = router.Lookup(r.head);
  if (!route) {
    log::Root()
        .With(texts::kFieldHost, r.Host())
        .With(texts::kFieldRequestId, requestId)
        .WithOpt(texts::kFieldTunnelId, tunnelId)
        .Info(texts::kNoTunnel);
    if (WantsHtml(r.head)) {
      WriteErrorPage(w, 503, texts::kNoTunnelTitle, texts::kNoTunnelText, r.Host());
    } else {
      w.WriteHeader(503);
    }
  }
  return route;
}

// Logs the request and marks it with a fresh X-Zephlin-Id for the upstream.
void LogAndMark(Request& r, const std::string& requestId, const TunnelId& tunnelId) {
  const UuidHex zephlinId = NewUuidHexDigits();
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), texts::kProxyRequest, std::string_view(r.head.method_string()),
                 std::string_view(r.head.target()));
  log::Root()
      .With(texts::kFieldHost, r.Host())
      .With(texts::kFieldRequestId, requestId)
      .WithOpt(texts::kFieldTunnelId, tunnelId)
      .Info(std::string_view(message.data(), message.size()));
  r.head.set(texts::kIdHeader, zephlinId.View());
}

// False, after answering 400, when the Host cannot address anything with the route's scheme;
// nothing is sent on then. An empty Host passes here. The Host is judged alone: the target goes
// on as the client wrote it, whatever bytes a URL parser would have escaped in it.
bool CheckHost(Response& w, const Request& r, const std::string& scheme) {
  const std::string host = r.Host();
  // A plain name needs no URL parser to tell.
  if (host.empty() || proxy::IsPlainAuthority(host)) return true;
  std::string location;
  if (proxy::BuildLocation(scheme, host, "/", location)) return true;
  w.Header().set(http::field::content_type, texts::kTextPlain);
  w.WriteHeader(400);
  w.Write(texts::kInvalidHostBody);
  return false;
}

// X-Forwarded-Host (the Host as received) and X-Forwarded-Proto (the listener's scheme) for the
// upstream; values a proxy in front already set are kept.
void SetForwardedHostAndProto(Request& r, std::string_view scheme) {
  if (r.head.count(texts::kForwardedHostHeader) == 0) r.head.set(texts::kForwardedHostHeader, r.Host());
  if (r.head.count(texts::kForwardedProtoHeader) == 0) r.head.set(texts::kForwardedProtoHeader, scheme);
}

// The public client closed its connection before the answer came: nothing is sent.
void ClientGone(Response& w, const std::string& requestId) {
  log::Root().With(texts::kFieldRequestId, requestId).Info(texts::kClientGone);
  w.Abort();
}

// A failure to reach the upstream, as the wrapping transport words it.
Err Unreachable(const Err& err, bool wrap) { return wrap ? err.Wrap(texts::kUnreachable) : err; }

// The request sent on: HTTP/1.1 to the origin-form target, without hop-by-hop headers, with the
// client in X-Forwarded-For, and framed for the public request's body, which `body` streams.
routing::OutgoingRequest BuildOutgoingRequest(Request& r, PublicBody& body, bool wrap) {
  routing::OutgoingRequest out;
  out.head = r.head;
  out.head.version(11);
  out.head.target(r.RequestURI());
  proxy::RemoveHopByHopHeaders(out.head);
  proxy::AppendForwardedFor(out.head, r.remoteAddr);
  if (wrap) proxy::WrapRequest(out.head, r.rawPath, r.absoluteScheme, r.absoluteHost);
  out.head.erase(http::field::content_length);
  if (r.HasBody()) {
    out.body = &body;
    out.contentLength = r.ContentLength();
    if (out.contentLength) {
      out.head.set(http::field::content_length, std::to_string(*out.contentLength));
    } else {
      out.head.set(http::field::transfer_encoding, texts::kChunked);
    }
  } else if (r.head.count(http::field::content_length)) {
    out.head.set(http::field::content_length, "0");
  }
  return out;
}

// Reads the HTML response whole, rewrites its start tags and answers with the new body. The
// answer to a HEAD has no body to rewrite: its head goes out as the upstream sent it, with the
// length of the document a GET would get.
asio::awaitable<void> BufferAndRewriteHtml(Response& w, Request& r, routing::IncomingResponse& resp) {
  if (r.head.method() == http::verb::head) {
    co_await proxy::StreamResponse(w, resp);
    co_return;
  }
  std::string rewritten;
  if (auto err = co_await proxy::ReadAndRewriteHtml(resp, rewritten)) {
    Server::Error(w, r, err.Wrap(texts::kInternalError));
    co_return;
  }
  resp.head.erase(http::field::content_length);
  proxy::WriteResponseHead(resp.head, w.Header());
  co_await proxy::SendWholeBody(w, resp.head.result_int(), std::move(rewritten));
}

}  // namespace

void Server::Error(ResponseWriter& w, const HttpRequest& r, const Err& err) {
  log::Root()
      .With(texts::kFieldRequestId, FirstValue(r.head, texts::kRequestIdHeader))
      .With(texts::kFieldStatusCode, 500)
      .WithError(err)
      .Error(texts::kTunnelError);
  if (WantsHtml(r.head)) {
    WriteErrorPage(w, 500, texts::kUpstreamDownTitle, texts::kUpstreamDownText, "");
    return;
  }
  mux::DefaultErrorWriter(w, r, 500, err);
}

asio::awaitable<void> Server::Proxy(Response& w, Request& r) {
  const PublicRequestRecord record(metrics_, AccessLog, w, r);
  const std::string requestId = FirstValue(r.head, texts::kRequestIdHeader);
  const auto tunnelId = routing::GetTunnelId(r.Host());
  w.Header().set(texts::kTargetDnsNameHeader, FirstValue(r.head, texts::kTargetDnsNameHeader));
  w.Header().set(texts::kOriginalHostHeader, FirstValue(r.head, texts::kOriginalHostHeader));

  if (SetForwardedHeaders) SetForwardedHostAndProto(r, TlsEnabled() ? texts::kHttps : texts::kHttp);
  auto route = LookUpRoute(router_, w, r, requestId, tunnelId);
  if (!route) co_return;
  LogAndMark(r, requestId, tunnelId);
  if (!CheckHost(w, r, route->Scheme)) co_return;
  w.Header().set(texts::kUpstreamAliveHeader, texts::kUpstreamAliveValue);

  if (HeaderHasToken(r.head, http::field::connection, texts::kUpgrade)) {
    // A client that leaves before the upstream answers ends the relay and its tunnel stream.
    auto watch = r.WatchClient();
    try {
      co_await proxy::RelayUpgrade(w, r, *route->transport, &Server::Error);
    } catch (...) {
      if (!watch.Gone()) throw;
    }
    if (watch.Gone()) ClientGone(w, requestId);
    co_return;
  }

  const bool wrap = !DisableWrapTransport;
  if (r.Host().empty()) {
    Server::Error(w, r, Unreachable(Err::New(texts::kNoHostInUrl), wrap));
    co_return;
  }
  PublicBody body(r);
  routing::OutgoingRequest out = BuildOutgoingRequest(r, body, wrap);
  proxy::DebugTransport transport(route->ID, route->transport, tunnelId);
  // A client that leaves while the upstream has not answered yet cancels the round trip, which
  // closes its tunnel stream; a silent upstream would otherwise hold both for as long as it
  // likes.
  routing::RoundTripResult result;
  {
    auto watch = r.WatchClient();
    try {
      result = co_await transport.RoundTrip(out);
    } catch (...) {
      if (!watch.Gone()) throw;
    }
    if (watch.Gone()) {
      ClientGone(w, requestId);
      co_return;
    }
  }
  if (result.err && r.BodyMalformed()) {
    // The client's own framing failed, not the tunnel: its fault, and said so.
    log::Root().With(texts::kFieldRequestId, requestId).WithError(result.err).Info(texts::kBadPublicBody);
    w.Header().set(http::field::content_type, texts::kTextPlain);
    w.WriteHeader(400);
    w.Write(texts::kBadRequestBody);
    co_return;
  }
  if (result.err) {
    Server::Error(w, r, Unreachable(result.err, wrap));
    co_return;
  }

  auto& resp = result.response;
  if (wrap) {
    if (auto err = proxy::WrapResponseHeaders(resp.head)) {
      Server::Error(w, r, err.Wrap(texts::kInternalError));
      co_return;
    }
  }
  if (wrap && proxy::NeedsHtmlRewrite(resp.head)) {
    co_await BufferAndRewriteHtml(w, r, resp);
  } else {
    co_await proxy::StreamResponse(w, resp);
  }
}

}  // namespace zephlin::tunnel_server
