/*
 * Layers TLS over a lower ByteStream and builds the contexts, session store and reloadable
 * certificates that go with it. The handshake functions make a TlsStream, run the handshake, and
 * hand the stream out only on success. Reads and writes then hop onto the strand that guards the
 * SSL, and their results hop back to the handler's executor through Complete. The state sits in a
 * shared Impl that pending reads and writes hold too, so it can outlive the stream object.
 * Sessions issued by a server go from OnNewSession into the TlsSessionCache, from which a later
 * Handshake for the same name takes them.
 */
#include "net/tls_stream.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/x509v3.h>

#include "net/texts.hpp"

namespace zephlin {

namespace {

// Where the new-session callback of an SSL files what the server hands out. Lives in the
// stream's state, next to (and destroyed after) the SSL that points at it.
struct SessionBinding {
  std::shared_ptr<TlsSessionCache> cache;
  std::string key;
};

// The slot number is registered with OpenSSL once per process, at first use. Handshake and
// OnNewSession must both go through this function so that they use the same slot.
int BindingIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Runs inside OpenSSL whenever the server issues a session. With TLS 1.3 that is after the
// handshake, during a read, so the binding has to stay valid as long as the SSL does. Returning 0
// tells OpenSSL that no reference to its session was kept.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* binding = static_cast<SessionBinding*>(SSL_get_ex_data(ssl, BindingIndex()));
  // The slot is null for a stream whose handshake was given no cache.
  if (binding == nullptr || !binding->cache) return 0;
  // A copy: OpenSSL marks the SSL's own session unusable when the connection is freed
  // without a close_notify, which is how most of ours end.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  // Put takes over the copy's reference, so it is not freed here. If the duplication fails,
  // nothing is stored and the connection carries on.
  if (copy != nullptr) binding->cache->Put(binding->key, copy);
  return 0;
}

// Hands a completion to the handler's own executor; the TLS strand is only for OpenSSL state.
void Complete(IoHandler handler, const asio::any_io_executor& fallback, error_code ec,
              std::size_t n) {
  // The executor has to be read before the next statement moves the handler into the lambda. A
  // handler with no executor of its own runs on the fallback.
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::dispatch(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

std::string OpenSslErrorText(error_code ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // The value of an error in this category is OpenSSL's packed error code. The lookup gives null
    // for codes it has no text for, and then the general message is used.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

// asio::ssl::stream wants its next layer to name a lowest layer; a StreamRef is its own.
class SslNextLayer : public StreamRef {
 public:
  using lowest_layer_type = SslNextLayer;
  using StreamRef::StreamRef;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
};

}  // namespace

// Everything a running operation needs, held by shared_ptr from the stream and from the lambdas of
// its reads, writes and handshake initiation.
struct TlsStream::Impl {
  Impl(std::shared_ptr<ByteStream> l, std::shared_ptr<asio::ssl::context> c)
      : lower(std::move(l)),
        ctx(std::move(c)),
        strand(asio::make_strand(lower->get_executor())),
        ssl(SslNextLayer(lower), *ctx) {}

  // The order of the members matters. The strand and ssl are built from lower and ctx, so those
  // come first, and destruction in reverse order takes ssl down while all it refers to still
  // exists.
  std::shared_ptr<ByteStream> lower;
  std::shared_ptr<asio::ssl::context> ctx;  // the SSL refers to its SSL_CTX
  asio::strand<asio::any_io_executor> strand;
  SessionBinding binding;
  asio::ssl::stream<SslNextLayer> ssl;
};

TlsStream::TlsStream(std::shared_ptr<ByteStream> lower, std::shared_ptr<asio::ssl::context> ctx)
    : impl_(std::make_shared<Impl>(std::move(lower), std::move(ctx))) {}

// Drops only this object's reference to the state. It does not call Close, and operations under
// way keep the state alive until they finish.
TlsStream::~TlsStream() = default;

ByteStream::executor_type TlsStream::get_executor() { return impl_->strand; }

void TlsStream::Close() { impl_->lower->Close(); }

Error TlsStream::CloseReason() const { return impl_->lower->CloseReason(); }

std::string TlsStream::LocalAddress() const { return impl_->lower->LocalAddress(); }

std::string TlsStream::RemoteAddress() const { return impl_->lower->RemoteAddress(); }

bool TlsStream::SessionReused() const {
  return SSL_session_reused(const_cast<SSL*>(impl_->ssl.native_handle())) == 1;
}

// OpenSSL gives a pointer into its own memory with a length and no terminating zero, hence the
// copy by length. With no protocol agreed the pointer stays null and the result is empty.
std::string TlsStream::NegotiatedProtocol() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(const_cast<SSL*>(impl_->ssl.native_handle()), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

SSL* TlsStream::NativeHandle() { return impl_->ssl.native_handle(); }

// The outer dispatch starts the operation on the strand, and bind_executor keeps its later steps
// there, since one TLS read can take several lower reads and writes. The buffer is not copied, so
// the caller must keep its memory valid until the handler runs.
void TlsStream::DoRead(asio::mutable_buffer buffer, IoHandler handler) {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl, buffer, h = std::move(handler)]() mutable {
    impl->ssl.async_read_some(
        buffer, asio::bind_executor(impl->strand, [impl, h = std::move(h)](error_code ec,
                                                                           std::size_t n) mutable {
          // A peer that just closes its connection (no close_notify) is the common way HTTP
          // servers end; it is an end of stream, not an attack on a length-framed protocol.
          if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
          Complete(std::move(h), impl->lower->get_executor(), ec, n);
        }));
  });
}

// Takes the same route over the strand as DoRead, which keeps a read and a write under way
// together from touching the SSL at once. The count may be less than the whole of the buffers,
// whose memory must last until completion.
void TlsStream::DoWrite(ConstBuffers buffers, IoHandler handler) {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl, buffers, h = std::move(handler)]() mutable {
    impl->ssl.async_write_some(
        buffers, asio::bind_executor(impl->strand, [impl, h = std::move(h)](error_code ec,
                                                                            std::size_t n) mutable {
          Complete(std::move(h), impl->lower->get_executor(), ec, n);
        }));
  });
}

namespace {

// The handshake itself, bounded by the deadline: its passing closes the lower stream, which
// ends a handshake stuck on any kind of stream, whether or not it honours per-operation
// cancellation. Gives the handshake's result and whether the deadline ended it.
asio::awaitable<std::pair<error_code, bool>> RunHandshake(std::shared_ptr<TlsStream::Impl> impl,
                                                          asio::ssl::stream_base::handshake_type type,
                                                          Deadline deadline) {
  // Shared and atomic because the timer's handler runs on the strand, possibly on another thread
  // than this coroutine, and may still be queued when the coroutine has ended.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::steady_timer> timer;
  if (deadline != Deadline{}) {
    timer.emplace(impl->strand, deadline);
    timer->async_wait([timedOut, lower = impl->lower](error_code ec) {
      // Cancelling the timer also runs this handler, with an error set; only a real expiry may
      // close the stream.
      if (!ec) {
        timedOut->store(true);
        lower->Close();
      }
    });
  }
  // The initiation is a named local: g++ 12 may destroy a temporary of a co_await expression
  // twice, which would drop a reference to the stream state that it does not own.
  auto initiation = [impl, type](auto handler) {
    asio::dispatch(impl->strand, [impl, type, h = std::move(handler)]() mutable {
      impl->ssl.async_handshake(
          type, asio::bind_executor(impl->strand, [h = std::move(h)](error_code e) mutable {
            // Resumes the coroutine on its own executor rather than on the strand. As in Complete,
            // the executor is read before the handler is moved.
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          }));
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto result = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  if (timer) timer->cancel();
  co_return std::pair<error_code, bool>{std::get<0>(result), timedOut->load()};
}

}  // namespace

// Sets up the SSL directly, off the strand, so no read or write may be under way yet. All settings
// have to be in place before RunHandshake, because the first message already carries the server
// name, the protocol list and the offered session.
asio::awaitable<Error> TlsStream::Handshake(std::string serverName, bool verify,
                                            std::vector<std::string> alpn, Deadline deadline,
                                            std::shared_ptr<TlsSessionCache> cache) {
  auto impl = impl_;
  SSL* ssl = impl->ssl.native_handle();
  // Failures found before any byte is sent also go through here, so the lower stream is closed on
  // every error return.
  auto fail = [&](Error e) {
    impl->lower->Close();
    return e;
  };

  // An HTTP server that just closes its connection is ending the stream, not attacking it; as
  // a fatal error it would also spoil the session for resumption.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);

  error_code addrErr;
  // Parsing serves only to tell an address from a name: "::1" counts as an IP address, while
  // "localhost" and an empty string do not.
  asio::ip::make_address(serverName, addrErr);
  const bool isIp = !addrErr;
  // Without a name the chain could be checked but not whom it was issued to, so this combination
  // is refused.
  if (verify && serverName.empty()) {
    co_return fail(Error::New(texts::kTlsNeedsServerName));
  }
  if (!isIp && !serverName.empty() && SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
    co_return fail(Error::New(texts::kTlsInvalidServerName + serverName));
  }
  if (verify) {
    // Addresses and DNS names are matched against different entries of a certificate, so each kind
    // has its own setter. Both return 1 on success.
    const int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str())
                        : SSL_set1_host(ssl, serverName.c_str());
    if (ok != 1) co_return fail(Error::New(texts::kTlsInvalidServerName + serverName));
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  } else {
    // Set explicitly because the client contexts made here default to verify_peer, which the SSL
    // would otherwise inherit.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!alpn.empty()) {
    // Each protocol is written as a length byte and its text: "h2" and "http/1.1" become 3 + 9 =
    // 12 bytes. Entries that are empty or longer than 255 bytes do not fit that form and are left
    // out.
    std::string wire;
    for (const auto& p : alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      co_return fail(Error::New(texts::kTlsInvalidAlpn));
    }
  }
  if (cache) {
    // The binding must be stored in impl, not in this frame, because the SSL keeps the bare
    // pointer after the handshake has returned.
    impl->binding = SessionBinding{cache, serverName};
    SSL_set_ex_data(ssl, BindingIndex(), &impl->binding);
    if (SSL_SESSION* s = cache->Get(serverName)) {
      SSL_set_session(ssl, s);
      // SSL_set_session takes a reference of its own, so the one from Get is released here.
      SSL_SESSION_free(s);
    }
  }

  auto [ec, timedOut] = co_await RunHandshake(impl, asio::ssl::stream_base::client, deadline);
  // Tested before ec: closing the lower stream makes the handshake fail with some other error,
  // which would hide the timeout.
  if (timedOut) co_return fail(TlsHandshakeTimeout());
  if (!ec) co_return Error();

  if (verify) {
    // Gives the precise reason, such as an expired certificate, where ec only says that the
    // handshake failed. The result is X509_V_OK when the failure had another cause.
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      co_return fail(Error::FromCode(
          ec, std::string(texts::kTlsVerifyFailed) + X509_verify_cert_error_string(vr)));
    }
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec == asio::ssl::error::stream_truncated) {
    co_return fail(Error::FromCode(ec, texts::kTlsPrefix + OpenSslErrorText(ec)));
  }
  // Other errors came from the transport, so the lower stream turns them into its own Error.
  co_return fail(impl->lower->ErrorFor(ec));
}

// The server's side has no names, protocols or sessions to set per connection; its certificate and
// protocol choice come from the context. Errors are sorted as in Handshake, with the timeout
// first.
asio::awaitable<Error> TlsStream::AcceptHandshake(Deadline deadline) {
  auto impl = impl_;
  SSL_set_options(impl->ssl.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  auto [ec, timedOut] = co_await RunHandshake(impl, asio::ssl::stream_base::server, deadline);
  if (!timedOut && !ec) co_return Error();
  impl->lower->Close();
  if (timedOut) co_return TlsHandshakeTimeout();
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    co_return Error::FromCode(ec, texts::kTlsPrefix + OpenSslErrorText(ec));
  }
  co_return impl->lower->ErrorFor(ec);
}

asio::awaitable<DialResult> TlsServerHandshake(std::shared_ptr<ByteStream> lower,
                                               std::shared_ptr<asio::ssl::context> ctx, Deadline deadline) {
  auto stream = std::make_shared<TlsStream>(std::move(lower), std::move(ctx));
  Error err = co_await stream->AcceptHandshake(deadline);
  // On failure the lower stream is already closed, and the TlsStream goes away with this frame.
  if (err) co_return DialResult{nullptr, err};
  co_return DialResult{stream, {}};
}

asio::awaitable<DialResult> TlsClientHandshake(std::shared_ptr<ByteStream> lower,
                                               std::shared_ptr<asio::ssl::context> ctx,
                                               std::string serverName, bool verify,
                                               std::vector<std::string> alpn, Deadline deadline,
                                               std::shared_ptr<TlsSessionCache> cache) {
  auto stream = std::make_shared<TlsStream>(std::move(lower), std::move(ctx));
  Error err = co_await stream->Handshake(std::move(serverName), verify, std::move(alpn), deadline,
                                         std::move(cache));
  if (err) co_return DialResult{nullptr, err};
  co_return DialResult{stream, {}};
}

const Error& TlsHandshakeTimeout() {
  static const Error e = Error::FromCode(asio::error::timed_out, texts::kTlsHandshakeTimeout);
  return e;
}

void EnableTlsSessionResumption(asio::ssl::context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  // Client mode is what makes OpenSSL call the callback for sessions received by a client. The
  // second flag keeps it from also storing them inside the context, so the TlsSessionCache is the
  // only store.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, &OnNewSession);
}

std::shared_ptr<asio::ssl::context> MakeClientTlsContext(Error* rootsError) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  // Not fatal: the context is still returned, and handshakes that do not verify can use it.
  // Without a rootsError the reason is dropped.
  if (ec && rootsError) *rootsError = Error::FromCode(ec, OpenSslErrorText(ec));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  EnableTlsSessionResumption(*ctx);
  return ctx;
}

std::pair<std::shared_ptr<asio::ssl::context>, Error> MakeClientTlsContextFromCaFile(const std::string& caFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->load_verify_file(caFile, ec);
  // Unlike missing system roots, an unreadable CA file yields no context at all.
  if (ec) return {nullptr, Error::FromCode(ec, texts::kTlsCaFile + caFile + ": " + OpenSslErrorText(ec))};
  ctx->set_verify_mode(asio::ssl::verify_peer);
  EnableTlsSessionResumption(*ctx);
  return {ctx, Error()};
}

// A capacity of 0 is raised to 1, so that a session just stored is not evicted by its own Put.
TlsSessionCache::TlsSessionCache(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

TlsSessionCache::~TlsSessionCache() {
  for (auto& [key, slot] : slots_) SSL_SESSION_free(slot.session);
}

SSL_SESSION* TlsSessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  // Moves the key to the front without copying it; splice keeps the iterator in the slot valid.
  order_.splice(order_.begin(), order_, it->second.pos);
  // The reference is taken under the lock, since a Put on another thread could otherwise free the
  // session before the caller holds it.
  SSL_SESSION_up_ref(it->second.session);
  return it->second.session;
}

// The cache owns one reference per slot. Displaced sessions are only noted under the lock and
// freed after it is released, which keeps OpenSSL's work out of the critical section.
void TlsSessionCache::Put(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  SSL_SESSION* replaced = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      replaced = it->second.session;
      it->second.session = session;
      order_.splice(order_.begin(), order_, it->second.pos);
    } else {
      order_.push_front(key);
      slots_.emplace(key, Slot{session, order_.begin()});
      // The new key is at the front, so the back is the one unused for longest. With capacity 2
      // and A, then B stored, a Get of A followed by a Put of C drops B.
      if (slots_.size() > capacity_) {
        // The slot is looked up and erased before pop_back destroys the key that names it.
        auto last = slots_.find(order_.back());
        dropped = last->second.session;
        slots_.erase(last);
        order_.pop_back();
      }
    }
  }
  if (replaced) SSL_SESSION_free(replaced);
  if (dropped) SSL_SESSION_free(dropped);
}

std::size_t TlsSessionCache::Size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::pair<std::shared_ptr<asio::ssl::context>, Error> MakeServerTlsContext(const std::string& certFile,
                                                                           const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return {nullptr, Error::FromCode(ec, texts::kTlsCertificateFile + certFile + ": " + OpenSslErrorText(ec))};
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return {nullptr, Error::FromCode(ec, texts::kTlsKeyFile + keyFile + ": " + OpenSslErrorText(ec))};
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return {nullptr, Error::New(texts::kTlsKeyFile + keyFile + texts::kTlsKeyMismatch)};
  }
  // Only HTTP/1.1 is served, also to clients that offer h2 first.
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // In ALPN wire form: the length, 8, then the 8 characters. It is static because the
        // selected pointer may refer to it after the callback has returned.
        static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          // Without a common protocol the handshake goes on with no ALPN answer instead of
          // failing.
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return {ctx, Error()};
}

ServerTlsFiles::ServerTlsFiles(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

// The files are read before the lock is taken, so Current never waits for the disk. Connections
// that already hold the old context keep it alive through their own shared_ptr.
Error ServerTlsFiles::Reload() {
  auto [ctx, err] = MakeServerTlsContext(certFile_, keyFile_);
  if (err) return err;
  std::lock_guard lock(mu_);
  current_ = std::move(ctx);
  return Error();
}

std::shared_ptr<asio::ssl::context> ServerTlsFiles::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace zephlin
