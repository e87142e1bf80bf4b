#include "routing/router.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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


// The system's trusted roots, loaded once per process and shared by every upstream context
// (a copy of the store takes the better part of a megabyte).
struct SystemRoots {
  X509_STORE* store = nullptr;
  Error err;
};

const SystemRoots& LoadSystemRoots() {
  static const SystemRoots roots = [] {
    SystemRoots r;
    r.store = X509_STORE_new();
    ERR_clear_error();
    if (X509_STORE_set_default_paths(r.store) != 1) {
      const unsigned long code = ERR_get_error();
      const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
      r.err = Error::New(reason != nullptr ? reason : "cannot load the default verify paths");
      ERR_clear_error();
    }
    return r;
  }();
  return roots;
}

// A store with the system roots and one extra certificate. The loaded certificates are shared,
// not loaded again; certificates that the system keeps in a hashed directory are looked up
// there on demand, as the system store does.
X509_STORE* StoreWithExtra(const SystemRoots& roots, X509* extra) {
  X509_STORE* store = X509_STORE_new();
  if (!roots.err) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots.store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(store, cert);
    }
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(lookup, dir != nullptr ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    }
    ERR_clear_error();
  }
  X509_STORE_add_cert(store, extra);
  return store;
}

// A client context for https upstreams over the given roots (the store is taken over).
std::shared_ptr<asio::ssl::context> UpstreamContext(X509_STORE* store) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cert_store(ctx->native_handle(), store);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  EnableTlsSessionResumption(*ctx);
  return ctx;
}

// One context per set of trusted roots (the system's, plus at most one extra certificate by its
// DER bytes), shared by every transport that trusts that set for as long as one of them lives.
// Verification is switched on or off per handshake, so it needs no context of its own.
std::shared_ptr<asio::ssl::context> SharedContext(const std::string& extraDer, X509* extra) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<asio::ssl::context>> contexts;
  const SystemRoots& roots = LoadSystemRoots();
  std::lock_guard lock(mu);
  auto it = contexts.find(extraDer);
  if (it != contexts.end()) {
    if (auto ctx = it->second.lock()) return ctx;
  }
  for (auto i = contexts.begin(); i != contexts.end();) i = i->second.expired() ? contexts.erase(i) : std::next(i);
  X509_STORE* store;
  if (extra != nullptr) {
    store = StoreWithExtra(roots, extra);
  } else if (!roots.err) {
    X509_STORE_up_ref(roots.store);
    store = roots.store;
  } else {
    // Whatever was loaded is not the system pool: trust nothing.
    store = X509_STORE_new();
  }
  auto ctx = UpstreamContext(store);
  contexts[extraDer] = ctx;
  return ctx;
}

bool SameMapping(const Target& a, const Target& b) {
  return a.id == b.id && a.domain == b.domain && a.target == b.target && a.rewriteHost == b.rewriteHost &&
         a.disableCertificateCheck == b.disableCertificateCheck;
}

bool AnyHttps(const std::vector<Target>& targets) {
  for (const auto& t : targets) {
    if (t.target.rfind("https://", 0) == 0) return true;
  }
  return false;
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
  // The system roots are read from disk here, once, rather than by the first lookup of an
  // https target under the table's locks.
  if (AnyHttps(targets)) LoadSystemRoots();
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
  // Every mapping that a live handshake under this id made, so that removal finds them all.
  auto& held = clients_[id];
  held.insert(held.end(), std::make_move_iterator(targets.begin()), std::make_move_iterator(targets.end()));
  ++registrations_[id];
  return id;
}

void Router::Remove(const http::fields& headers) {
  std::vector<std::shared_ptr<Transport>> released;
  {
    std::unique_lock lock(mu_);
    const std::string id = FirstValue(headers, texts::kIdHeader);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    auto reg = registrations_.find(id);
    const bool last = reg == registrations_.end() || reg->second <= 1;
    // The last handshake under the id takes every entry of the id with it; an earlier one
    // that ends while another under the same id is still up takes only its own mappings.
    std::vector<Target> removed;
    if (last) {
      removed = std::move(it->second);
      clients_.erase(it);
      if (reg != registrations_.end()) registrations_.erase(reg);
    } else {
      --reg->second;
      for (const auto& t : GetTargets(headers)) {
        auto& held = it->second;
        auto m = std::find_if(held.begin(), held.end(), [&](const Target& e) { return SameMapping(e, t); });
        if (m == held.end()) continue;
        removed.push_back(std::move(*m));
        held.erase(m);
      }
    }
    if (domains_) {
      std::vector<std::string> order;  // the domains touched, in the order the mappings name them
      std::set<std::string> named;
      for (const auto& t : removed) {
        if (named.insert(t.domain).second) order.push_back(t.domain);
      }
      for (const auto& domain : order) {
        auto d = domains_->find(domain);
        if (d == domains_->end()) continue;
        std::vector<Target> kept;
        if (last) {
          for (auto& e : d->second) {
            if (e.id != id) kept.push_back(std::move(e));
          }
        } else {
          // One entry per mapping of this handshake; identical entries are interchangeable.
          std::vector<const Target*> gone;
          for (const auto& t : removed) {
            if (t.domain == domain) gone.push_back(&t);
          }
          for (auto& e : d->second) {
            auto g = std::find_if(gone.begin(), gone.end(), [&](const Target* t) { return SameMapping(e, *t); });
            if (g != gone.end()) {
              gone.erase(g);
              continue;
            }
            kept.push_back(std::move(e));
          }
        }
        if (!kept.empty()) {
          d->second = std::move(kept);
          continue;
        }
        log::Root()
            .With(texts::kFieldDomain, domain)
            .With(texts::kFieldClientKey, id)
            .WithOpt(texts::kFieldTunnelId, routing::GetTunnelId(domain))
            .Info(texts::kRemovingDomain);
        domains_->erase(d);
      }
    }
    if (!last) return;
    // The client's transports go with its routes; requests under way keep theirs until done.
    std::unique_lock transportLock(transportMu_);
    for (auto t = transports_.begin(); t != transports_.end();) {
      if (t->first.first == id) {
        released.push_back(std::move(t->second.first));
        t = transports_.erase(t);
      } else {
        ++t;
      }
    }
  }
  for (auto& t : released) t->Release();
}

std::size_t Router::TransportCount() const {
  std::shared_lock lock(transportMu_);
  return transports_.size();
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
    auto it = transports_.find(TransportKeyLess::View(id, target));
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
  auto transport = std::make_shared<Transport>(std::move(dial), address, std::move(tls), MaxIdlePerUpstream);
  headers.erase(texts::kCaCertificateHeader);
  transports_[{id, target}] = {transport, scheme};
  return {scheme, transport};
}

std::shared_ptr<asio::ssl::context> RootCAs(const std::string& headerValue) {
  if (Error rootsErr = LoadSystemRoots().err) {
    log::Error(texts::kSystemCertPoolFailed + rootsErr.Text());
  }
  if (headerValue.empty()) return SharedContext({}, nullptr);
  auto [der, decodeErr] = DecodeBase64(headerValue);
  if (decodeErr) {
    log::Error(texts::kCaCertificateDecodeFailed + decodeErr.Text());
    return SharedContext({}, nullptr);
  }
  auto [cert, parseErr] = ParseCertificate(der);
  if (parseErr) {
    log::Error(texts::kCaCertificateParseFailed + parseErr.Text());
    return SharedContext({}, nullptr);
  }
  log::Info(texts::kCaCertificateAdded);
  auto ctx = SharedContext(der, cert);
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
