#include "routing/router.hpp"

#include <array>
#include <mutex>

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/tcp_stream.hpp"
#include "net/tls_stream.hpp"
#include "routing/texts.hpp"
#include "routing/tunnel_id.hpp"

namespace zephlin::routing {

namespace {

// Standard base64 with padding; line breaks are skipped, as decoders of this alphabet do.
std::pair<std::string, Error> DecodeBase64(std::string_view text) {
  static const auto kTable = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // "=" seen
  std::size_t pos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r' || ch == '\n') continue;
    auto illegal = [&] {
      return std::pair{std::string(),
                       Error::New(texts::kIllegalBase64 + std::to_string(pos))};
    };
    if (ch == '=') {
      // Padding only completes a group of two or three symbols.
      if (have < 2) return illegal();
      ++padding;
      if (have + padding > 4) return illegal();
      ++pos;
      continue;
    }
    if (padding != 0 || kTable[ch] < 0) return illegal();
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[ch]);
    ++have;
    ++pos;
    if (have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0) {
    if (have + padding != 4) {
      return {std::string(), Error::New(texts::kIllegalBase64 + std::to_string(pos))};
    }
    if (have == 2) {
      out.push_back(static_cast<char>(acc >> 4));
    } else {  // three symbols
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
    }
  }
  return {out, Error()};
}

// One DER certificate, all of the bytes.
std::pair<X509*, Error> ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return {nullptr, Error::New(texts::kMalformedCertificate)};
  }
  if (p != end) {
    X509_free(cert);
    return {nullptr, Error::New(texts::kCertificateTrailingData)};
  }
  return {cert, Error()};
}

}  // namespace

bool ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  return false;
}

std::vector<Target> Router::GetTargets(const http::fields& headers) const {
  const std::string id = FirstValue(headers, texts::kIdHeader);
  const bool rewriteHost = ParseBool(FirstValue(headers, texts::kRewriteHostHeader));
  const bool disableCheck = ParseBool(FirstValue(headers, texts::kDisableCertificateCheckHeader));
  std::vector<Target> out;
  auto [begin, end] = headers.equal_range(texts::kUpstreamHeader);
  for (auto it = begin; it != end; ++it) {
    std::string_view value = it->value();
    auto eq = value.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back(Target{id, std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)),
                         rewriteHost, disableCheck});
  }
  return out;
}

std::string Router::Add(const http::fields& headers) {
  const std::string id = FirstValue(headers, texts::kIdHeader);
  auto targets = GetTargets(headers);
  if (id.empty() || targets.empty()) return {};
  std::unique_lock lock(mu_);
  if (!domains_) domains_.emplace();
  for (const auto& t : targets) {
    log::Root()
        .With(texts::kFieldDomain, t.domain)
        .With(texts::kFieldClientKey, id)
        .With(texts::kFieldTarget, t.target)
        .WithOpt(texts::kFieldTunnelId, routing::GetTunnelId(t.domain))
        .Info(texts::kAddingDomain);
    (*domains_)[t.domain].push_back(t);
  }
  clients_[id] = std::move(targets);
  return id;
}

void Router::Remove(const http::fields& headers) {
  std::unique_lock lock(mu_);
  const std::string id = FirstValue(headers, texts::kIdHeader);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::vector<Target> removed = std::move(it->second);
  clients_.erase(it);
  if (!domains_) return;
  for (const auto& t : removed) {
    auto d = domains_->find(t.domain);
    if (d == domains_->end()) continue;  // a domain named twice was already emptied
    std::vector<Target> kept;
    for (auto& e : d->second) {
      if (e.id != id) kept.push_back(std::move(e));
    }
    if (!kept.empty()) {
      d->second = std::move(kept);
      continue;
    }
    log::Root()
        .With(texts::kFieldDomain, t.domain)
        .With(texts::kFieldClientKey, id)
        .WithOpt(texts::kFieldTunnelId, routing::GetTunnelId(t.domain))
        .Info(texts::kRemovingDomain);
    domains_->erase(d);
  }
}

std::optional<std::string> HostWithoutPort(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port = host.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string_view name = host.substr(0, colon);
  // A bare IPv6 address has colons of its own; only the bracketed form carries a port.
  if (name.find(':') != std::string_view::npos && !(name.front() == '[' && name.back() == ']')) return std::nullopt;
  return std::string(name);
}

std::optional<Route> Router::Lookup(http::fields& headers) {
  std::shared_lock lock(mu_);
  if (!domains_) return std::nullopt;
  const std::string host = FirstValue(headers, texts::kHostHeader);
  std::string_view rule = texts::kRuleExact;
  auto it = domains_->find(host);
  if (it == domains_->end() && MatchHostWithoutPort) {
    if (auto bare = HostWithoutPort(host)) {
      it = domains_->find(*bare);
      rule = texts::kRuleWithoutPort;
    }
  }
  if (it == domains_->end()) {
    it = domains_->find("");
    rule = texts::kRuleDefault;
  }
  if (it == domains_->end() || it->second.empty()) return std::nullopt;
  const Target& t = it->second.front();
  if (log::Enabled(log::Level::Debug)) {
    log::Root()
        .With(texts::kFieldHost, host)
        .With(texts::kFieldDomain, t.domain)
        .With(texts::kFieldRule, rule)
        .Debug(texts::kRouteMatched);
  }
  auto [scheme, transport] = GetTransport(t.id, t.target, headers, t.rewriteHost, t.disableCertificateCheck);
  return Route{t.id, scheme, transport};
}

std::vector<std::string> Router::GetActiveDomains() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (!domains_) return out;
  out.reserve(domains_->size());
  for (const auto& [domain, list] : *domains_) out.push_back(domain);
  return out;
}

std::size_t Router::GetNumberOfActiveConnections() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

log::Entry Router::GetRoutingAwareLogger(const http::fields& headers) const {
  auto targets = GetTargets(headers);
  if (targets.empty()) return log::Root();
  const Target& t = targets.front();
  return log::Root()
      .With(texts::kFieldDomain, t.domain)
      .With(texts::kFieldClientKey, t.id)
      .WithOpt(texts::kFieldTunnelId, routing::GetTunnelId(t.domain));
}

std::pair<std::string, std::shared_ptr<Transport>> Router::GetTransport(const std::string& id,
                                                                        const std::string& target,
                                                                        http::fields& headers,
                                                                        bool rewriteHost,
                                                                        bool disableCertificateCheck) {
  {
    std::shared_lock lock(transportMu_);
    if (rewriteHost) headers.set(http::field::host, StripUrl(target).first);
    auto it = transports_.find({id, target});
    if (it != transports_.end()) return {it->second.second, it->second.first};
  }
  std::unique_lock lock(transportMu_);
  std::string scheme = "http";
  std::string address;
  if (target.rfind("https://", 0) == 0) {
    scheme = "https";
    address = target.substr(8);
  } else {
    address = target.rfind("http://", 0) == 0 ? target.substr(7) : target;
  }

  std::optional<TlsConfig> tls;
  if (scheme == "https") {
    log::Info(texts::kHttpsUpstream);
    std::string host, port;
    std::string serverName = SplitHostPort(address, host, port) ? host : address;
    TlsConfig cfg;
    cfg.ctx = RootCAs(FirstValue(headers, texts::kCaCertificateHeader));
    cfg.serverName = std::move(serverName);
    cfg.verify = !disableCertificateCheck;
    tls = std::move(cfg);
  }

  // The client's session is looked up on every dial, so a client that is gone fails the dial
  // with the multiplexer's own error.
  std::weak_ptr<mux::Endpoint> server = Server;
  Dialer dial = [server, id](std::string network, std::string address,
                             Deadline deadline) -> asio::awaitable<DialResult> {
    auto s = server.lock();
    if (!s) co_return DialResult{nullptr, Error::New(texts::kNoSessionForClient + id)};
    zephlin::Dialer d = s->Dialer(id);
    co_return co_await d(std::move(network), std::move(address), deadline);
  };
  auto transport = std::make_shared<Transport>(std::move(dial), address, std::move(tls));
  headers.erase(texts::kCaCertificateHeader);
  transports_[{id, target}] = {transport, scheme};
  return {scheme, transport};
}

std::shared_ptr<asio::ssl::context> RootCAs(const std::string& headerValue) {
  Error rootsErr;
  auto ctx = MakeClientTlsContext(&rootsErr);
  if (rootsErr) {
    log::Error(texts::kSystemCertPoolFailed + rootsErr.Text());
    // Whatever was loaded is not the system pool; trust only the extra certificate.
    SSL_CTX_set_cert_store(ctx->native_handle(), X509_STORE_new());
  }
  if (headerValue.empty()) return ctx;
  auto [der, decodeErr] = DecodeBase64(headerValue);
  if (decodeErr) {
    log::Error(texts::kCaCertificateDecodeFailed + decodeErr.Text());
    return ctx;
  }
  auto [cert, parseErr] = ParseCertificate(der);
  if (parseErr) {
    log::Error(texts::kCaCertificateParseFailed + parseErr.Text());
    return ctx;
  }
  log::Info(texts::kCaCertificateAdded);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), cert);
  X509_free(cert);
  return ctx;
}

std::pair<std::string, Error> StripUrl(const std::string& target) {
  std::string text = target;
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) {
    return {std::string(),
            Error::FromCode(u.error(), texts::kParseStart + text + texts::kParseEnd + u.error().message())};
  }
  return {std::string(u->encoded_host_and_port()), Error()};
}

}  // namespace zephlin::routing
