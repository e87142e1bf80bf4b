// The proxy of public requests into the tunnels: Server::Proxy and its error responder
// Server::Error. The proxy layer (src/proxy) holds the parts that are not particular to the
// tunnel server.

#include <fmt/format.h>

#include "log/log.hpp"
#include "mux/endpoint.hpp"
#include "net/uuid.hpp"
#include "proxy/debug_transport.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/response_relay.hpp"
#include "proxy/response_wrapping.hpp"
#include "proxy/upgrade_relay.hpp"
#include "routing/tunnel_id.hpp"
#include "tunnel_server/server.hpp"
#include "tunnel_server/texts.hpp"

namespace zephlin::tunnel_server {

namespace {

using TunnelId = std::optional<std::string>;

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
    w.WriteHeader(503);
  }
  return route;
}

// Logs the request and marks it with a fresh X-Zephlin-Id for the upstream.
void LogAndMark(Request& r, const std::string& requestId, const TunnelId& tunnelId) {
  const std::string zephlinId = NewUuidHex();
  log::Root()
      .With(texts::kFieldHost, r.Host())
      .With(texts::kFieldRequestId, requestId)
      .WithOpt(texts::kFieldTunnelId, tunnelId)
      .Info(fmt::format(texts::kProxyRequest, std::string_view(r.head.method_string()),
                        std::string_view(r.head.target())));
  r.head.set(texts::kIdHeader, zephlinId);
}

// False, after answering 400, when the Host cannot address anything with the route's scheme;
// nothing is sent on then. An empty Host passes here.
bool CheckHost(Response& w, const Request& r, const std::string& scheme) {
  const std::string host = r.Host();
  std::string location;
  if (host.empty() || proxy::BuildLocation(scheme, host, r.RequestURI(), location)) return true;
  w.Header().set(http::field::content_type, texts::kTextPlain);
  w.WriteHeader(400);
  w.Write(texts::kInvalidHostBody);
  return false;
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
  mux::DefaultErrorWriter(w, r, 500, err);
}

asio::awaitable<void> Server::Proxy(Response& w, Request& r) {
  const std::string requestId = FirstValue(r.head, texts::kRequestIdHeader);
  const auto tunnelId = routing::GetTunnelId(r.Host());
  w.Header().set(texts::kTargetDnsNameHeader, FirstValue(r.head, texts::kTargetDnsNameHeader));
  w.Header().set(texts::kOriginalHostHeader, FirstValue(r.head, texts::kOriginalHostHeader));

  auto route = LookUpRoute(router_, w, r, requestId, tunnelId);
  if (!route) co_return;
  LogAndMark(r, requestId, tunnelId);
  if (!CheckHost(w, r, route->Scheme)) co_return;
  w.Header().set(texts::kUpstreamAliveHeader, texts::kUpstreamAliveValue);

  if (HeaderHasToken(r.head, http::field::connection, texts::kUpgrade)) {
    co_await proxy::RelayUpgrade(w, r, *route->transport, &Server::Error);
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
  auto result = co_await transport.RoundTrip(out);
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
