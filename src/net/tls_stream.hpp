#pragma once
// TlsStream: either end of a TLS session over any ByteStream, itself a ByteStream, so HTTP and
// websocket code runs over TLS unchanged (wss://, https upstreams, https proxies, the server's
// TLS listeners).

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "net/byte_stream.hpp"

namespace zephlin {

// A client context that trusts the system's default roots, speaks TLS 1.2 or newer and has
// session resumption enabled (EnableTlsSessionResumption). Verification is chosen per
// handshake. When the system roots cannot be loaded the context trusts nothing and
// rootsError (when given) receives the reason.
std::shared_ptr<asio::ssl::context> MakeClientTlsContext(Error* rootsError = nullptr);

// A client context like MakeClientTlsContext's that trusts only the certificates of caFile
// (PEM, one or more) instead of the system roots.
std::pair<std::shared_ptr<asio::ssl::context>, Error> MakeClientTlsContextFromCaFile(const std::string& caFile);

// Lets handshakes on this context store the sessions the server hands out in the
// TlsSessionCache given to TlsClientHandshake. Call once, before the context is shared.
void EnableTlsSessionResumption(asio::ssl::context& ctx);

// A client-side store of TLS sessions by key (the server name), least recently used dropped
// first. OpenSSL's own session cache only serves servers, hence this one. Thread-safe.
class TlsSessionCache {
 public:
  explicit TlsSessionCache(std::size_t capacity);
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // A new reference to the session stored under key (the caller frees it), or null.
  SSL_SESSION* Get(const std::string& key);
  // Stores a session under key, taking over the caller's reference; replaces an older one.
  void Put(const std::string& key, SSL_SESSION* session);
  std::size_t Size() const;

 private:
  using Order = std::list<std::string>;
  struct Slot {
    SSL_SESSION* session;
    Order::iterator pos;
  };
  mutable std::mutex mu_;
  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Slot> slots_;
};

// A TLS client session over a lower ByteStream. Reads and writes run on a strand of the lower
// stream's executor (OpenSSL state is not thread-safe); handlers complete on their own
// executors. A peer that ends the stream without close_notify reads as a clean end (eof).
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::shared_ptr<ByteStream> lower, std::shared_ptr<asio::ssl::context> ctx);
  ~TlsStream() override;

  executor_type get_executor() override;
  // Closes the lower stream (no close_notify is sent).
  void Close() override;
  Error CloseReason() const override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  // After the handshake: whether a stored session was resumed, and the ALPN protocol chosen.
  bool SessionReused() const;
  std::string NegotiatedProtocol() const;
  SSL* NativeHandle();

  // The client handshake behind TlsClientHandshake (which most callers want); on failure the
  // lower stream is closed.
  asio::awaitable<Error> Handshake(std::string serverName, bool verify,
                                   std::vector<std::string> alpn, Deadline deadline,
                                   std::shared_ptr<TlsSessionCache> cache);
  // The server handshake behind TlsServerHandshake; on failure the lower stream is closed.
  asio::awaitable<Error> AcceptHandshake(Deadline deadline);

  struct Impl;

 protected:
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override;
  void DoWrite(ConstBuffers buffers, IoHandler handler) override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs a TLS client handshake over lower and gives the TlsStream. serverName is sent as SNI
// (unless it is an IP address) and, when verify is set, checked against the certificate (DNS
// name or IP address) after the chain is verified against ctx's roots. alpn lists protocols
// to offer ("http/1.1"); empty offers none. The deadline (zero: none) closes lower when it
// passes, and the result is then "TLS handshake timeout". With a cache, a stored session for
// serverName is offered and new ones are stored (ctx needs EnableTlsSessionResumption). On
// failure lower is closed. Any executor.
asio::awaitable<DialResult> TlsClientHandshake(std::shared_ptr<ByteStream> lower,
                                               std::shared_ptr<asio::ssl::context> ctx,
                                               std::string serverName, bool verify,
                                               std::vector<std::string> alpn, Deadline deadline,
                                               std::shared_ptr<TlsSessionCache> cache = nullptr);

// Runs a TLS server handshake over lower (an accepted connection) with ctx's certificate and
// gives the TlsStream; the deadline (zero: none) closes lower when it passes. On failure lower
// is closed. Any executor.
asio::awaitable<DialResult> TlsServerHandshake(std::shared_ptr<ByteStream> lower,
                                               std::shared_ptr<asio::ssl::context> ctx, Deadline deadline);

// A server context with the certificate chain (PEM, leaf first) and private key (PEM) of these
// files, TLS 1.2 or newer, offering HTTP/1.1 by ALPN. Errors name the file that failed.
std::pair<std::shared_ptr<asio::ssl::context>, Error> MakeServerTlsContext(const std::string& certFile,
                                                                           const std::string& keyFile);

// A listener's certificate and key files, read by Reload (at start and on SIGHUP). A failed
// reload keeps the context that was loaded before. Thread-safe.
class ServerTlsFiles {
 public:
  ServerTlsFiles(std::string certFile, std::string keyFile);
  Error Reload();
  // The context new connections use; null before the first successful Reload.
  std::shared_ptr<asio::ssl::context> Current() const;

 private:
  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<asio::ssl::context> current_;
};

// The error text of a TLS handshake timeout.
const Error& TlsHandshakeTimeout();

}  // namespace zephlin
