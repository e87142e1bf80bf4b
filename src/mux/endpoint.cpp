#include "mux/endpoint.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "mux/close_timer.hpp"
#include "mux/endpoint_impl.hpp"
#include "net/http_request.hpp"
#include "mux/texts.hpp"
#include "mux/tunnel_stream.hpp"

namespace zephlin::mux {

namespace websocket = boost::beast::websocket;

namespace {

struct AuthOutcome {
  std::string clientKey;
  bool authenticated = false;
  // True only when the peer headers matched, not when the authorizer accepted the request; it is
  // passed on to the session manager.
  bool peer = false;
  Error err;
};

// The time taken does not depend on where two tokens of equal length first differ. CRYPTO_memcmp
// reads the same number of bytes from both, so the sizes must match before it is called.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Tries the peer headers first. An unknown id or a wrong token is not refused here but falls
// through to the authorizer, which then decides alone. The lock covers only the table lookup and
// is released before the authorizer, which is caller code, runs.
AuthOutcome Authenticate(Endpoint::Impl& impl, HttpRequest& r) {
  std::string id = FirstValue(r.head, texts::kPeerIdHeader);
  std::string token = FirstValue(r.head, texts::kPeerTokenHeader);
  if (!id.empty() && !token.empty()) {
    std::lock_guard lock(impl.peerLock);
    auto it = impl.peers.find(id);
    if (it != impl.peers.end() && ConstantTimeEquals(it->second.token, token)) {
      return {id, true, true, {}};
    }
  }
  AuthResult a = impl.authorizer(r);
  return {std::move(a.clientKey), a.authenticated, false, std::move(a.err)};
}

// A Sec-WebSocket-Key is a 16-byte nonce in base64: 22 characters of the alphabet and "==".
bool IsWebsocketKey(std::string_view key) {
  // The length test comes first because substr(22) and begin() + 22 need at least 22 characters.
  // The numbers follow from base64: 15 bytes give 20 characters, and the sixteenth gives 2 more
  // plus "==", 24 in all.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// Either err is set and both pointers are null, or err is empty and both are set.
struct Upgraded {
  WebSocketPtr ws;
  std::shared_ptr<ByteStream> stream;
  Error err;
};

// The server half of the RFC 6455 handshake. The checks run here, in this order and with these
// texts, before Beast sees the request; Beast then only writes the 101 (bounded by the accept
// handshake timeout) over the taken-over connection.
// streamCredit: the 101 accepts the client's per-stream credit.
asio::awaitable<Upgraded> Upgrade(ResponseWriter& w, HttpRequest& r, const ErrorWriter& errorWriter,
                                  Clock::duration acceptHandshakeTimeout, bool streamCredit) {
  // Usable only while the response writer still has the connection, so failures after the takeover
  // close the stream instead.
  auto refuse = [&](unsigned status, Error err) {
    errorWriter(w, r, status, err);
    return Upgraded{nullptr, nullptr, std::move(err)};
  };
  const auto& h = r.head;
  if (!HeaderHasToken(h, http::field::connection, texts::kUpgradeToken)) {
    co_return refuse(400, Error::New(texts::kNoUpgradeToken));
  }
  if (!HeaderHasToken(h, http::field::upgrade, texts::kWebsocketToken)) {
    co_return refuse(400, Error::New(texts::kNoWebsocketToken));
  }
  if (h.method() != http::verb::get) co_return refuse(405, Error::New(texts::kNotGet));
  // Upgrade is a mechanism of HTTP/1.1 (RFC 6455 §4.1); a 1.0 intermediary would not pass it on.
  if (h.version() < 11) co_return refuse(400, Error::New(texts::kHttp10Upgrade));
  if (!HeaderHasToken(h, http::field::sec_websocket_version, texts::kWebsocketVersion)) {
    co_return refuse(400, Error::New(texts::kBadVersion));
  }
  // Blanks around the value are trimmed because IsWebsocketKey tests the exact length, and the
  // trimmed key is also what Beast receives below.
  std::string key = FirstValue(h, texts::kSecWebSocketKeyHeader);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
  if (key.empty()) co_return refuse(400, Error::New(texts::kNoKey));
  if (!IsWebsocketKey(key)) co_return refuse(400, Error::New(texts::kBadKey));

  std::shared_ptr<ByteStream> stream;
  std::string buffered;
  // Once this succeeds, this function is responsible for the stream and must close it on each
  // failure path before returning.
  if (Error err = w.Hijack(stream, buffered)) co_return refuse(500, err);
  // The websocket is built on the stream alone and is not given these bytes, so going on would
  // lose them. A client has to wait for the 101 before it sends frames.
  if (!buffered.empty()) {
    stream->Close();
    co_return Upgraded{nullptr, nullptr, Error::New(texts::kDataBeforeHandshake)};
  }

  // Beast checks a few things of its own (HTTP/1.1, Host, a single Connection value, exactly
  // "13"); those were settled above in the more lenient form, so it gets a normalised copy.
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(h.target());
  req.version(11);
  // A request without a Host field is given a default, since Beast refuses an HTTP/1.1 upgrade
  // that lacks one.
  req.set(http::field::host,
          h.count(http::field::host) ? h[http::field::host] : boost::beast::string_view(texts::kDefaultHost));
  req.set(http::field::connection, texts::kUpgradeValue);
  req.set(http::field::upgrade, texts::kWebsocketToken);
  req.set(http::field::sec_websocket_version, texts::kWebsocketVersion);
  req.set(http::field::sec_websocket_key, key);

  auto ws = MakeWebSocket(stream);
  if (streamCredit) {
    // Beast builds the 101 itself, so a decorator is the way to add a header to it. Without this
    // header the client is not told that its credit offer was accepted.
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(texts::kStreamCreditHeader, texts::kStreamCreditVersion);
    }));
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto accept = [ws, stream, req = std::move(req), acceptHandshakeTimeout]() -> asio::awaitable<error_code> {
        // Bounds the handshake by closing the stream at the deadline, which makes the pending
        // accept fail.
        CloseTimer bound(ws->get_executor(), stream, DeadlineIn(acceptHandshakeTimeout));
        auto [e] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        // The accept then reports whatever error the closed stream produced. Replacing it with
        // timed_out tells the caller the real cause; an accept that succeeded keeps its success.
        if (bound.Stop() && e) e = asio::error::timed_out;
        co_return e;
      };
  // The accept runs on the websocket's own executor, where its operations must stay, and this
  // coroutine resumes on its own executor afterwards. The lambda is moved into co_spawn, so its
  // captures live as long as the accept does.
  auto ec = co_await asio::co_spawn(ws->get_executor(), std::move(accept), asio::use_awaitable);
  if (ec) {
    stream->Close();
    co_return Upgraded{nullptr, nullptr, Error::FromCode(ec, texts::kWebsocketPrefix + ec.message())};
  }
  co_return Upgraded{ws, stream, {}};
}

// Takes the session out of the manager and closes the websocket's network connection when the
// serving coroutine ends by any path, its destruction included.
struct SessionOwner {
  std::shared_ptr<SessionManager> sessions;
  SessionPtr session;
  std::shared_ptr<ByteStream> stream;
  ~SessionOwner() {
    // The session leaves the manager before its stream closes, so that lookups stop finding it
    // first.
    sessions->Remove(session);
    stream->Close();
  }
};

}  // namespace

// One shared value, built on first use; initialisation of a local static is thread-safe and the
// reference stays valid until the process exits.
const Error& FailedAuthentication() {
  static const Error e = Error::New(texts::kFailedAuthentication);
  return e;
}

// The order of the tests matters. The end-of-stream value is matched before the code is looked at,
// and an error without a code is reported as unknown. The closed error is tested before the
// websocket category because it belongs to that category and would otherwise lose its close code,
// for example 1001. What is left after all tests counts as another network error.
std::string GetErrorReason(const Error& err, unsigned closeCode) {
  if (err.Is(errors::Eof())) return std::string(texts::kReasonClose1006);
  const error_code ec = err.Code();
  if (!ec) return std::string(texts::kReasonUnknown);
  if (ec == websocket::error::closed) return fmt::format(texts::kReasonCloseCode, closeCode);
  // The stream ended without a close frame.
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return std::string(texts::kReasonClose1006);
  }
  if (ec == boost::beast::error::timeout || ec == asio::error::timed_out ||
      ec == StreamErrc::io_timeout || ec == StreamErrc::deadline_exceeded) {
    return std::string(texts::kReasonNetTimeout);
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return std::string(texts::kReasonUnknown);  // protocol violations and limits, not the network
  }
  return std::string(texts::kReasonNetOther);
}

void DefaultErrorWriter(ResponseWriter& w, const HttpRequest&, unsigned status, const Error& err) {
  w.WriteHeader(status);
  w.Write(err.Text());
}

std::shared_ptr<Endpoint> Endpoint::New(Authorizer authorizer, ErrorWriter errorWriter,
                                        const Settings& settings) {
  // The constructor is private, which rules out make_shared.
  auto s = std::shared_ptr<Endpoint>(new Endpoint());
  s->impl_ = std::make_shared<Impl>(settings);
  s->impl_->authorizer = std::move(authorizer);
  s->impl_->errorWriter = std::move(errorWriter);
  return s;
}

// Cancels each peer's context under the lock and empties the table. Impl itself may live on, since
// serving coroutines share it. The pointer is null here if creating Impl threw inside New.
Endpoint::~Endpoint() {
  if (!impl_) return;
  std::lock_guard lock(impl_->peerLock);
  for (auto& [id, p] : impl_->peers) p.cancel->Cancel();
  impl_->peers.clear();
}

SessionManager& Endpoint::Sessions() { return *impl_->sessions; }

asio::awaitable<void> Endpoint::ServeHTTP(ResponseWriter& w, HttpRequest& r) {
  co_await ServeHTTPWithCustomLogger(w, r, log::Root());
}

asio::awaitable<void> Endpoint::ServeHTTPWithCustomLogger(ResponseWriter& w, HttpRequest& r,
                                                        log::Entry logger) {
  auto impl = impl_;
  AuthOutcome a = Authenticate(*impl, r);
  if (a.err) {
    impl->errorWriter(w, r, 400, a.err);
    co_return;
  }
  if (!a.authenticated) {
    impl->errorWriter(w, r, 401, FailedAuthentication());
    co_return;
  }
  logger.Info(texts::kHandlingBackendRequest);

  // Per-stream credit when the client announced it and this end has it on.
  const bool streamCredit = impl->settings.streamCredit &&
                            FirstValue(r.head, texts::kStreamCreditHeader) == texts::kStreamCreditVersion;
  Upgraded up = co_await Upgrade(w, r, impl->errorWriter, impl->settings.acceptHandshakeTimeout, streamCredit);
  if (up.err) {
    logger.WithError(up.err).Error(texts::kUpgradeErrorForHost);
    impl->errorWriter(w, r, 400,
                      Error::New(fmt::format(texts::kUpgradeFailedForHost, a.clientKey,
                                             up.err.Text())));
    co_return;
  }

  SessionPtr session = impl->sessions->Add(a.clientKey, up.ws, a.peer, streamCredit);
  session->SetConnectAuthorizer(ClientConnectAuthorizer);
  SessionOwner owner{impl->sessions, session, up.stream};

  struct Ended {
    ServeResult result;
    unsigned closeCode = 0;
  };
  // The session lives on its websocket's strand; the close code is read there too.
  auto serve = [session]() -> asio::awaitable<Ended> {
    ServeResult res = co_await session->Serve(Context::Background());
    co_return Ended{std::move(res), session->PeerCloseCode()};
  };
  Ended ended = co_await asio::co_spawn(session->get_executor(), std::move(serve), asio::use_awaitable);
  if (ended.result.err) {
    logger.With("statusCode", ended.result.status)
        .With("reason", GetErrorReason(ended.result.err, ended.closeCode))
        .WithError(ended.result.err)
        .Error(texts::kServerError);
  }
}

bool Endpoint::HasSession(const std::string& clientKey) {
  // Asks for a dial function only to see whether the lookup fails; the function is dropped and
  // nothing is dialled.
  return !impl_->sessions->GetDialer(clientKey).second;
}

namespace {
// The parameters are taken by value because the coroutine starts only when awaited, when the
// caller's arguments may be gone. A client without a session yields the lookup's error at once.
asio::awaitable<DialResult> DialClient(std::shared_ptr<SessionManager> sessions, std::string clientKey,
                                       std::string network, std::string address, Deadline deadline) {
  auto [dial, err] = sessions->GetDialer(clientKey);
  if (err) co_return DialResult{nullptr, err};
  co_return co_await dial(std::move(network), std::move(address), deadline);
}
}  // namespace

zephlin::Dialer Endpoint::Dialer(const std::string& clientKey) {
  // Captures the session manager rather than the endpoint, so the function stays usable after the
  // endpoint is destroyed. A client that reconnects is found by the next call.
  return [sessions = impl_->sessions, clientKey](std::string network, std::string address, Deadline deadline) {
    return DialClient(sessions, clientKey, std::move(network), std::move(address), deadline);
  };
}

void Endpoint::CloseAllSessions() { impl_->sessions->RemoveAllSessions(); }

}  // namespace zephlin::mux
