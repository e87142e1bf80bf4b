#include "mux/connector.hpp"

#include <deque>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/strand.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls_stream.hpp"
#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "mux/close_timer.hpp"
#include "mux/texts.hpp"
#include "mux/tunnel_stream.hpp"

namespace zephlin::mux {

namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t kMaxBodyInError = 1024;

WebsocketDialResult Fail(Error err) { return WebsocketDialResult{nullptr, std::move(err), std::nullopt, {}}; }

// The errors Beast reports after it has read the server's answer and found it is no upgrade.
bool IsRefusedUpgrade(error_code ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
         ec != websocket::error::closed;
}

// Two results at most (the on-connect task and the serve task) so that neither ever waits on
// it, and a signal for the one waiter.
class ResultQueue {
 public:
  ResultQueue() : signal_(Context::Background()) {}
  void Push(Error err) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= 2) return;
      items_.push_back(std::move(err));
    }
    signal_->Cancel();
  }
  Error Front() {
    std::lock_guard lock(mu_);
    return items_.empty() ? Error() : items_.front();
  }
  const ContextPtr& Signal() const { return signal_; }

 private:
  std::mutex mu_;
  std::deque<Error> items_;
  ContextPtr signal_;
};

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace {

// The dial and handshake on `strand`, where the awaitable operators of the TCP dial are safe.
asio::awaitable<WebsocketDialResult> DialOnStrand(asio::any_io_executor strand, const WebsocketDialer& dialer,
                                                  std::string url, const http::fields& headers) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Fail(Error::New(texts::kMalformedUrl));
  boost::urls::url u(*parsed);
  bool tls;
  if (boost::algorithm::iequals(u.scheme(), "ws")) {
    tls = false;
  } else if (boost::algorithm::iequals(u.scheme(), "wss")) {
    tls = true;
  } else {
    co_return Fail(Error::New(texts::kMalformedUrl));
  }
  if (u.encoded_host().empty()) co_return Fail(Error::New(texts::kMalformedUrl));
  const std::string hostForAddress = std::string(u.encoded_host());  // IPv6 keeps its brackets
  const std::string serverName = std::string(u.host_address());
  const std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  const std::string address = hostForAddress + ":" + port;
  const std::string hostHeader = std::string(u.encoded_host_and_port());
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  const Deadline deadline =
      dialer.handshakeTimeout > Clock::duration::zero() ? DeadlineIn(dialer.handshakeTimeout) : Deadline{};

  std::optional<boost::urls::url> proxyUrl;
  if (dialer.proxy) {
    boost::urls::url requestUrl = u;
    requestUrl.set_scheme(tls ? "https" : "http");
    auto [chosen, err] = dialer.proxy(requestUrl);
    if (err) co_return Fail(err);
    proxyUrl = std::move(chosen);
  }
  DialResult raw;
  if (proxyUrl) {
    if (!dialer.proxyDial) co_return Fail(Error::New(texts::kProxyDialNotSet));
    raw = co_await dialer.proxyDial(*proxyUrl, address, deadline);
  } else if (dialer.netDial) {
    raw = co_await dialer.netDial(address, deadline);
  } else {
    raw = co_await DialTcp(strand, address, deadline);
  }
  if (raw.err) co_return Fail(raw.err);
  std::shared_ptr<ByteStream> stream = raw.conn;

  if (tls) {
    auto ctx = dialer.tls ? dialer.tls : MakeClientTlsContext();
    DialResult secured = co_await TlsClientHandshake(stream, ctx, serverName, true, {}, deadline);
    if (secured.err) co_return Fail(secured.err);
    stream = secured.conn;
  }

  auto ws = MakeWebSocket(stream);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // Extra headers replace the defaults of the same name; repeated ones are all sent.
    for (auto& f : headers) req.erase(f.name_string());
    for (auto& f : headers) req.insert(f.name_string(), f.value());
  }));

  struct Outcome {
    error_code ec;
    websocket::response_type res;
  };
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto handshake = [ws, stream, hostHeader, target, deadline]() -> asio::awaitable<Outcome> {
        Outcome o;
        CloseTimer bound(ws->get_executor(), stream, deadline);
        auto [ec] = co_await ws->async_handshake(o.res, hostHeader, target,
                                                 asio::as_tuple(asio::use_awaitable));
        o.ec = ec;
        if (bound.Stop() && ec) o.ec = boost::beast::error::timeout;
        if (o.ec) stream->Close();  // here, on the stream's strand, where the timer closes it too
        co_return o;
      };
  // The handshake is bounded by its own deadline; a cancellation from the caller is not passed
  // into Beast's handshake read, whose cancellation state would outlive the caller's slot.
  Outcome out = co_await asio::co_spawn(
      ws->get_executor(), std::move(handshake),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (out.ec) {
    if (IsRefusedUpgrade(out.ec)) {
      HandshakeResponse resp;
      resp.status = out.res.result_int();
      resp.statusLine = fmt::format("{} {}", resp.status, std::string(out.res.reason()));
      resp.body = out.res.body().substr(0, kMaxBodyInError);
      co_return WebsocketDialResult{nullptr, errors::BadHandshake(), std::move(resp), {}};
    }
    if (out.ec == boost::beast::error::timeout) {
      co_return Fail(Error::FromCode(out.ec, texts::kHandshakeTimeout));
    }
    co_return Fail(Error::FromCode(out.ec, texts::kHandshakeFailed + out.ec.message()));
  }
  co_return WebsocketDialResult{ws, {}, std::nullopt, out.res.base()};
}

}  // namespace

// On a strand of its own whatever the caller's executor: on a pool of several threads without
// one, a branch of an awaitable operator can complete on one thread while the group is still
// being launched on another.
asio::awaitable<WebsocketDialResult> DialWebsocket(asio::any_io_executor ex, const WebsocketDialer& dialer,
                                                   std::string url, const http::fields& headers) {
  auto strand = MakeStrand(ex);
  co_return co_await asio::co_spawn(strand, DialOnStrand(strand, dialer, std::move(url), headers),
                                    asio::use_awaitable);
}

void AnnounceStreamCredit(http::fields& requestHeaders, const Settings& settings) {
  if (settings.streamCredit) requestHeaders.set(texts::kStreamCreditHeader, texts::kStreamCreditVersion);
}

bool StreamCreditAccepted(const WebsocketDialResult& dialed, const Settings& settings) {
  return settings.streamCredit && dialed.ws &&
         FirstValue(dialed.upgradeHeaders, texts::kStreamCreditHeader) == texts::kStreamCreditVersion;
}

asio::awaitable<Error> ClientConnect(ContextPtr ctx, std::string url, http::fields headers,
                                     const WebsocketDialer* dialer, ConnectAuthorizer auth,
                                     OnConnect onConnect, Settings settings) {
  Error err = co_await ConnectToProxy(std::move(ctx), std::move(url), std::move(headers),
                                      std::move(auth), dialer, std::move(onConnect), settings);
  if (err) {
    log::Root().WithError(err).Error(texts::kProxyError);
    co_await Sleep(settings.retryWait);
  }
  co_return err;
}

namespace {

// `ex` is the caller's executor: the websocket gets a strand of its own on it, not one nested in
// this coroutine's strand.
asio::awaitable<Error> ConnectOnStrand(asio::any_io_executor ex, ContextPtr ctx, std::string url,
                                       http::fields headers, ConnectAuthorizer auth,
                                       const WebsocketDialer* dialer, OnConnect onConnect,
                                       Settings settings) {
  using namespace asio::experimental::awaitable_operators;
  log::Root().With("url", url).Info(texts::kConnectingToProxy);
  WebsocketDialer fallback;
  fallback.handshakeTimeout = settings.handshakeTimeout;
  const WebsocketDialer& d = dialer ? *dialer : fallback;

  AnnounceStreamCredit(headers, settings);
  auto dial = DialWebsocket(ex, d, url, headers);
  auto cancelled = ctx->Wait();
  auto raced = co_await (std::move(dial) || std::move(cancelled));
  if (raced.index() == 1) {
    Error err = ctx->Err();
    log::Root().WithError(err).Error(texts::kProxyEmptyResponse);
    co_return err;
  }
  WebsocketDialResult dialed = std::get<0>(std::move(raced));
  if (dialed.err) {
    if (!dialed.response) {
      log::Root().WithError(dialed.err).Error(texts::kProxyEmptyResponse);
    } else if (dialed.response->bodyErr) {
      log::Root().WithError(dialed.err).Error(fmt::format(
          texts::kProxyBodyUnreadable, dialed.response->status, dialed.response->statusLine, dialed.response->bodyErr.Text()));
    } else {
      log::Root().WithError(dialed.err).Error(
          fmt::format(texts::kProxyRefused,
                      dialed.response->status, dialed.response->statusLine, dialed.response->body));
    }
    co_return dialed.err;
  }

  auto results = std::make_shared<ResultQueue>();
  ContextPtr derived = ctx->WithCancel();
  WebSocketPtr ws = dialed.ws;
  SessionPtr session =
      Session::NewClientSession(std::move(auth), ws, settings, StreamCreditAccepted(dialed, settings));

  if (onConnect) {
    asio::co_spawn(
        ex,
        [onConnect, derived, session, results]() -> asio::awaitable<void> {
          if (Error err = co_await onConnect(derived, session)) results->Push(err);
        },
        log::LogOnException(texts::kTaskOnConnect));
  }
  asio::co_spawn(
      session->get_executor(),
      [session, derived, results]() -> asio::awaitable<void> {
        ServeResult r = co_await session->Serve(derived);
        results->Push(r.err ? r.err : Error::New(texts::kSessionEnded));
      },
      log::LogOnException(texts::kTaskClientSession));

  auto done = derived->Wait();
  auto reported = results->Signal()->Wait();
  auto first = co_await (std::move(done) || std::move(reported));
  Error result;
  if (first.index() == 0) {
    log::Root().With("url", url).With("err", derived->Err().Text()).Info(texts::kProxyDone);
  } else {
    result = results->Front();
  }

  session->Close();
  derived->Cancel();
  // On the websocket's strand: the session's read may still be under way there.
  session->CloseWebSocket();
  co_return result;
}

}  // namespace

// Its waits race each other (awaitable operators): on a strand of its own, as DialWebsocket.
asio::awaitable<Error> ConnectToProxy(ContextPtr ctx, std::string url, http::fields headers,
                                      ConnectAuthorizer auth, const WebsocketDialer* dialer,
                                      OnConnect onConnect, Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    ConnectOnStrand(ex, std::move(ctx), std::move(url), std::move(headers),
                                                    std::move(auth), dialer, std::move(onConnect),
                                                    settings),
                                    asio::use_awaitable);
}

}  // namespace zephlin::mux
