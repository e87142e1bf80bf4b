#include "mux/session.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/strand.hpp"
#include "log/log.hpp"
#include "log/log_on_exception.hpp"
#include "mux/dial_request.hpp"
#include "mux/connection.hpp"
#include "mux/message.hpp"
#include "mux/websocket_writer.hpp"
#include "mux/texts.hpp"

namespace zephlin::mux {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// KARVEL_TUNNEL_DATA_DEBUG, read at static initialisation.
const bool g_dataDebug = [] {
  // Only the exact text "true" turns tracing on; "1" or "TRUE" leaves it off. An unset variable
  // gives null, which strcmp must not receive.
  const char* v = std::getenv(texts::kDataDebugEnv);
  return v != nullptr && std::strcmp(v, "true") == 0;
}();

// Callers test this before they build a line, so formatting a frame costs nothing while tracing is
// off.
bool Tracing() { return g_dataDebug && log::Enabled(log::Level::Debug); }
void TraceLine(const std::string& line) { log::Debug(line); }

// Readers the receive loop holds at most before it resumes them, frames at hand or not.
constexpr std::size_t kMaxHeldWakes = 64;

// A one-place result slot for a dial that its caller may abandon: a connection that arrives
// after the caller left is closed.
class DialSlot : public std::enable_shared_from_this<DialSlot> {
 public:
  using Handler = asio::any_completion_handler<void(DialResult)>;
  explicit DialSlot(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Either closes the connection of a caller that left, keeps the result for a wait still to come,
  // or completes the waiting handler.
  void Set(DialResult r) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (abandoned_) {
        // The caller was already told "canceled" and will never see this connection, which would
        // otherwise stay filed in the session.
        if (r.conn) r.conn->Close();
        return;
      }
      if (!handler_) {
        // The dial runs on another executor, so its result can arrive before Dial reaches Wait;
        // DoWait picks it up here.
        result_ = std::move(r);
        return;
      }
      MoveHandler(h, handler_);
    }
    Post(std::move(h), std::move(r));
  }

  template <class Token>
  auto Wait(Token&& token) {
    return asio::async_initiate<Token, void(DialResult)>(
        [this](auto handler) { DoWait(Handler(std::move(handler))); }, token);
  }

 private:
  // Posting keeps the waiter from being resumed inside Set, Abandon or DoWait; append binds the
  // result as the handler's argument.
  void Post(Handler h, DialResult r) {
    asio::post(ex_, asio::append(std::move(h), std::move(r)));
  }

  void DoWait(Handler h) {
    std::unique_lock lock(mu_);
    if (result_) {
      auto r = std::move(*result_);
      lock.unlock();
      Post(std::move(h), std::move(r));
      return;
    }
    // Read before the handler is moved away: afterwards h is empty and has no cancellation slot to
    // give.
    auto slot = asio::get_associated_cancellation_slot(h);
    MoveHandler(handler_, h);
    if (slot.is_connected()) {
      // Weak, so that a cancellation slot still holding this callback does not keep the DialSlot
      // alive.
      std::weak_ptr<DialSlot> weak = weak_from_this();
      slot.emplace<std::function<void(asio::cancellation_type_t)>>(
          [weak](asio::cancellation_type_t) {
            if (auto self = weak.lock()) self->Abandon();
          });
    }
  }

  // Cancellation of the wait. Whichever of Set and Abandon takes handler_ under the lock completes
  // it, so the handler runs once.
  void Abandon() {
    Handler h;
    {
      std::lock_guard lock(mu_);
      // The result is already on its way to the caller, who then owns the connection; marking the
      // slot abandoned now would be wrong.
      if (!handler_) return;
      abandoned_ = true;
      MoveHandler(h, handler_);
    }
    Post(std::move(h), DialResult{nullptr, zephlin::errors::Canceled()});
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  bool abandoned_ = false;
  // A result that came before its waiter. One wait per slot: DoWait moves the value out but leaves
  // the optional engaged.
  std::optional<DialResult> result_;
  Handler handler_;
};

}  // namespace

// Members from mu down are guarded by it, except hasRegistry, which is set before the session is
// shared. Those above are fixed at construction, atomic, or used on the strand only.
struct Session::Impl {
  explicit Impl(const Settings& s) : settings(s) {}
  const Settings settings;
  std::shared_ptr<WebsocketWriter> ws;
  asio::any_io_executor strand;  // the websocket's
  asio::any_io_executor inner;   // beneath it, for connection strands
  std::atomic<std::int64_t> nextConnID{0};
  std::size_t nextExecutor = 0;  // strand only
  WakeBatch wakes;               // strand only: readers the receive loop has yet to resume

  std::mutex mu;
  std::unordered_map<std::int64_t, ConnectionPtr> conns;
  // Client key to the session keys announced for it. A set, so a repeated ADDCLIENT counts once; a
  // key whose set runs empty is removed.
  std::map<std::string, std::set<std::int64_t>> remoteClientKeys;
  bool hasRegistry = false;
  // While this is empty, every CONNECT is refused.
  ConnectAuthorizer auth;
  Dialer dialer;
  // Null until the first StartPings and never reset, so it also records that the ping loop was
  // started.
  ContextPtr pingCtx;
};

Session::Session(std::string clientKey, std::int64_t sessionKey, bool client, WebSocketPtr ws,
                 const Settings& settings, bool streamCredit)
    : impl_(std::make_unique<Impl>(settings)),
      clientKey_(std::move(clientKey)),
      sessionKey_(sessionKey),
      client_(client),
      streamCredit_(streamCredit) {
  // Taken before the websocket is moved into the writer below.
  impl_->strand = ws->get_executor();
  // Each connection gets a strand of its own beside the session's, not one nested in it.
  impl_->inner = InnerExecutor(impl_->strand);
  impl_->ws = std::make_shared<WebsocketWriter>(std::move(ws), settings, client);
  impl_->ws->SetupDeadline();
}

std::shared_ptr<Session> Session::NewClientSession(ConnectAuthorizer auth, WebSocketPtr ws,
                                                   const Settings& settings, bool streamCredit) {
  auto s = std::shared_ptr<Session>(new Session(std::string(texts::kClientSessionKey), 0, true,
                                                std::move(ws), settings, streamCredit));
  s->impl_->auth = std::move(auth);
  return s;
}

std::shared_ptr<Session> Session::NewSession(std::int64_t sessionKey, std::string clientKey,
                                             WebSocketPtr ws, const Settings& settings,
                                             bool streamCredit) {
  auto s = std::shared_ptr<Session>(
      new Session(std::move(clientKey), sessionKey, false, std::move(ws), settings, streamCredit));
  s->impl_->hasRegistry = true;
  // Dial ids are pre-incremented, so the first connection dialed from here gets id 2; a session
  // from NewClientSession starts at 0 and gets 1.
  s->impl_->nextConnID = 1;
  return s;
}

Session::~Session() {
  // Also cancels the ping loop, which holds the writer but not the session and would otherwise
  // outlive it.
  Close();
  impl_->ws->Stop();
}

void Session::SetConnectAuthorizer(ConnectAuthorizer auth) {
  std::lock_guard lock(impl_->mu);
  impl_->auth = std::move(auth);
}

void Session::SetDialer(Dialer dialer) {
  std::lock_guard lock(impl_->mu);
  impl_->dialer = std::move(dialer);
}

asio::any_io_executor Session::get_executor() { return impl_->strand; }

// Counts distinct session keys; 0 for a client key never announced or fully removed.
std::size_t Session::RemoteClientCount(const std::string& clientKey) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remoteClientKeys.find(clientKey);
  return it == impl_->remoteClientKeys.end() ? 0 : it->second.size();
}

std::size_t Session::ConnectionCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// Null when the id is unknown. The shared pointer keeps the connection alive even if it is taken
// out of the map right after the lock is released.
ConnectionPtr Session::FindConnection(std::int64_t connID) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conns.find(connID);
  return it == impl_->conns.end() ? nullptr : it->second;
}

void Session::CloseWebSocket() { impl_->ws->CloseNetwork(); }

unsigned Session::PeerCloseCode() const { return impl_->ws->PeerCloseCode(); }

// The session is owned from the call on, not from the coroutine's first step: a caller may
// spawn Serve and let go of its own reference before the loop starts.
asio::awaitable<ServeResult> Session::Serve(ContextPtr ctx) {
  // Serve is a plain function, so shared_from_this() runs at once, and the pointer then lives in
  // the coroutine's frame until the loop ends.
  return ServeOwned(shared_from_this(), std::move(ctx));
}

asio::awaitable<ServeResult> Session::ServeOwned(std::shared_ptr<Session> self, ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  if (ex != self->impl_->strand) {
    // Every websocket operation must run on the websocket's strand.
    co_return co_await asio::co_spawn(self->impl_->strand, self->ServeLoop(std::move(ctx)), use_awaitable);
  }
  co_return co_await self->ServeLoop(std::move(ctx));
}

// Ends with 400 when reading fails or a message is not binary, and with 500 when ServeMessage
// rejects a frame. It has no successful end.
asio::awaitable<ServeResult> Session::ServeLoop(ContextPtr ctx) {
  auto self = shared_from_this();
  if (client_) StartPings(ctx);
  auto& ws = *impl_->ws;
  // Readers filled from the frames at hand are resumed once the receive loop has to go to the
  // network for more: together, and never inside this loop. Whatever way the loop ends, none
  // is left behind.
  auto* wakes = &impl_->wakes;
  ws.OnNetworkRead([wakes] { wakes->Flush(); });
  // A destructor covers both co_returns, an exception and the destruction of a suspended loop. The
  // hook holds a raw pointer into Impl, while the writer is shared with the ping loop and may
  // outlive it, so the hook must be removed.
  struct ResumeReaders {
    WebsocketWriter& ws;
    WakeBatch& wakes;
    ~ResumeReaders() {
      ws.OnNetworkRead(nullptr);
      wakes.Flush();
    }
  } resume{ws, impl_->wakes};
  for (;;) {
    // While frames keep being at hand the network-read hook does not run; without this limit a
    // steady stream could hold readers back indefinitely.
    if (impl_->wakes.Size() >= kMaxHeldWakes) impl_->wakes.Flush();
    auto r = co_await ws.NextReader();
    if (r.err) co_return ServeResult{400, r.err};
    if (r.type != BinaryMessage) {
      co_return ServeResult{400, Error::New(texts::kWrongMessageType)};
    }
    ConnectionPtr stalled;
    if (auto err = ServeMessage(ctx, r.data, r.size, stalled)) co_return ServeResult{500, err};
    if (stalled) {
      // The wait below does not go through NextReader, so the hook would not run: a reader left in
      // the batch could never bring the unread count down.
      impl_->wakes.Flush();  // the reader that drains it among them
      // Flow control: the whole session waits until this connection's reader catches up, or
      // until the websocket's connection is closed (its read deadline passes while nothing is
      // read): the next read then reports the end instead of the session waiting for ever on a
      // reader that may never come.
      auto drained = co_await (stalled->Buffer().WaitDrained(use_awaitable) || ws.NetworkClosed()->Wait());
      // Index 0 is the buffer's answer: no error means it drained, an error is its close reason
      // and the connection is dropped. Index 1 means the network closed, which the next NextReader
      // reports.
      if (drained.index() == 0) {
        if (Error err = std::get<0>(drained)) CloseConnection(stalled->ID(), err);
      }
    }
  }
}

// A returned error ends the session. Trouble with a single connection is dealt with here and
// returns no error; `stalled` is set when that connection's reader is too far behind.
Error Session::ServeMessage(const ContextPtr& ctx, const unsigned char* data, std::size_t size,
                            ConnectionPtr& stalled) {
  auto [frame, err] = Message::NewServerMessage(data, size);
  if (err) return err;
  if (Tracing()) TraceLine(texts::kTraceRequest + frame.String());

  if (frame.messageType == CONNECT) {
    ConnectAuthorizer auth;
    {
      std::lock_guard lock(impl_->mu);
      // Copied so that the callback runs without the lock and may itself call session methods that
      // take mu.
      auth = impl_->auth;
    }
    if (auth && auth(frame.proto, frame.address)) {
      ClientConnect(ctx, frame);
      return {};
    }
    return Error::New(texts::kConnectNotAllowed);
  }

  ConnectionPtr conn;
  {
    std::lock_guard lock(impl_->mu);
    // Both registry calls expect mu to be held and do not lock it themselves. Without a registry
    // an ADDCLIENT falls through to the connection lookup.
    if (frame.messageType == ADDCLIENT && impl_->hasRegistry) return AddRemoteClient(frame.address);
    if (frame.messageType == REMOVECLIENT) return RemoveRemoteClient(frame.address);
    auto it = impl_->conns.find(frame.connID);
    // Only the pointer is taken under the lock: CloseConnection, called below, locks mu again.
    if (it != impl_->conns.end()) conn = it->second;
  }

  if (conn) {
    if (frame.messageType == DATA) {
      auto body = frame.Body();
      bool mustWait = false;
      // An error here, such as a closed buffer or an exceeded window, costs this connection alone;
      // the other streams go on.
      if (auto oerr = conn->OnData(body.data(), body.size(), mustWait, &impl_->wakes)) {
        CloseConnection(frame.connID, oerr);
      } else if (mustWait) {
        stalled = conn;
      }
    } else if (frame.messageType == ERROR) {
      CloseConnection(frame.connID, frame.Err());
    } else if (frame.messageType == CREDIT && streamCredit_) {
      // Without stream credit on this session a CREDIT frame is ignored.
      conn->AddCredit(frame.credit);
    }
    return {};
  }

  // Tells the far end to stop sending on an id that is gone. Other types get no reply: two ends
  // answering ERROR with ERROR would never stop.
  if (frame.messageType == DATA) {
    auto reply = Message::NewError(
        frame.connID, Error::New(fmt::format(texts::kConnectionNotFound, clientKey_,
                                             sessionKey_, frame.connID)));
    impl_->ws->WriteDetached(BinaryMessage, reply.TakeWire());
  }
  return {};
}

// Files the connection and starts its dial without waiting for it, so a slow dial does not hold up
// the receive loop.
void Session::ClientConnect(const ContextPtr& ctx, Message& frame) {
  const auto& pool = impl_->settings.connectionExecutors;
  // Round robin: with three executors, successive connections get 0, 1, 2, 0. An empty pool leaves
  // them on the executor beneath the session's strand.
  auto home = pool.empty() ? impl_->inner : pool[impl_->nextExecutor++ % pool.size()];
  auto conn = Connection::NewConnection(frame.connID, shared_from_this(), frame.proto,
                                        frame.address, std::move(home));
  Dialer dialer;
  {
    std::lock_guard lock(impl_->mu);
    // An id already in use keeps its connection: the one filed must stay reachable by Close.
    if (!impl_->conns.emplace(frame.connID, conn).second) return;
    if (Tracing()) TraceLine(fmt::format(texts::kTraceConnections, sessionKey_, impl_->conns.size()));
    dialer = impl_->dialer;
  }
  // Spawned after filing, so DATA that arrives while the dial is still under way already has a
  // connection to go to.
  asio::co_spawn(conn->get_executor(),
                 ServeDialRequest(ctx, std::move(dialer), conn, frame.proto, frame.address,
                                  impl_->settings.dialTimeout),
                 log::LogOnException(texts::kTaskConnectRequest));
}

// Does nothing for an unknown id. Erasing comes first, so of several callers with the same id only
// one gets to call TunnelClose.
void Session::CloseConnection(std::int64_t connID, Error err) {
  ConnectionPtr conn;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(connID);
    if (it != impl_->conns.end()) {
      conn = std::move(it->second);
      impl_->conns.erase(it);
    }
    if (Tracing()) TraceLine(fmt::format(texts::kTraceConnections, sessionKey_, impl_->conns.size()));
  }
  // Outside the lock, since mu is not recursive and a path from here back into the session would
  // deadlock.
  if (conn) conn->TunnelClose(std::move(err));
}

// The coroutine is lazy and takes its own reference only once it runs, so the caller must keep the
// session alive until then.
asio::awaitable<DialResult> Session::Dial(std::string proto, std::string address,
                                          Deadline deadline) {
  // A zero deadline means the default from the settings, counted from now.
  if (deadline == Deadline{}) deadline = DeadlineIn(impl_->settings.deadline);
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<DialSlot>(ex);
  auto self = shared_from_this();
  // Spawned apart from the caller: cancelling Dial ends only the wait on the slot, while the
  // CONNECT write runs to its end and a late connection is closed by Set.
  asio::co_spawn(
      impl_->strand,
      [self, slot, deadline, proto = std::move(proto), address = std::move(address),
       home = InnerExecutor(ex)]() mutable -> asio::awaitable<void> {
        slot->Set(co_await self->ServerConnect(deadline, std::move(proto), std::move(address), home));
      },
      log::LogOnException(texts::kTaskDial));
  co_return co_await slot->Wait(use_awaitable);
}

// Completes once the CONNECT frame is written, not once the far end has dialed; a failure there
// comes later as an ERROR frame that closes the connection.
asio::awaitable<DialResult> Session::ServerConnect(Deadline deadline, std::string proto,
                                                   std::string address, asio::any_io_executor home) {
  auto id = ++impl_->nextConnID;
  auto conn = Connection::NewConnection(id, shared_from_this(), proto, address, std::move(home));
  {
    std::lock_guard lock(impl_->mu);
    // Filed before the write, so an answer that comes back quickly finds it.
    impl_->conns[id] = conn;
    if (Tracing()) TraceLine(fmt::format(texts::kTraceConnections, sessionKey_, impl_->conns.size()));
  }
  auto frame = Message::NewConnect(id, std::move(proto), std::move(address));
  auto token = asio::as_tuple(use_awaitable);
  // as_tuple delivers the write error as a value instead of throwing, so the connection can be
  // unfiled below.
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, deadline, &frame](auto handler) {
        WriteMessage(deadline, frame, WriteHandler(std::move(handler)));
      },
      token);
  if (ec) {
    auto err = ToError(ec);
    CloseConnection(id, err);
    co_return DialResult{nullptr, err};
  }
  co_return DialResult{conn, {}};
}

// The frame gives its wire bytes to the writer, so it is traced first and is good for one write.
void Session::WriteMessage(Deadline deadline, Message& frame, WriteHandler handler) {
  if (Tracing()) TraceLine(texts::kTraceWrite + frame.String());
  impl_->ws->Write(BinaryMessage, deadline, frame.TakeWire(), std::move(handler));
}

// Returns the frame's length at once, before the write completes; success or failure reaches the
// handler only.
std::size_t Session::WriteData(std::int64_t connID, const ConstBuffers& payload, WriteHandler handler) {
  if (Tracing()) {
    // The trace line shows the payload, which only a whole frame holds.
    auto frame = Message::NewData(connID, payload);
    std::size_t len = frame.FrameLength();
    WriteMessage(Deadline{}, frame, std::move(handler));
    return len;
  }
  // Only the header is built here and the payload is passed beside it, which saves joining the two
  // into one frame.
  auto frame = Message::NewDataHeader(connID, payload.TotalSize());
  std::size_t len = frame.FrameLength();
  impl_->ws->WriteGathered(frame.TakeWire(), payload, std::move(handler));
  return len;
}

// Takes no handler, so the caller does not learn whether the write succeeded.
void Session::WriteDetached(Message& frame) {
  if (Tracing()) TraceLine(texts::kTraceWrite + frame.String());
  impl_->ws->WriteDetached(BinaryMessage, frame.TakeWire());
}

// Grants the far end `bytes` more to send; there the CREDIT branch of ServeMessage passes them to
// AddCredit.
void Session::SendCredit(std::int64_t connID, std::size_t bytes) {
  auto frame = Message::NewCredit(connID, static_cast<std::int64_t>(bytes));
  WriteDetached(frame);
}

namespace {
// Splits "key/number" at the first slash: "a/12" gives "a" and 12, while "a/b/12" fails because
// "b/12" is no number. On failure clientKey may already be set; sessionKey is not.
Error ParseAddress(const std::string& text, std::string& clientKey, std::int64_t& sessionKey) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return Error::New(texts::kNotSlashSeparated);
  clientKey = text.substr(0, slash);
  std::string num = text.substr(slash + 1);
  // Decimal, optional sign, the whole text, within 64 bits.
  std::size_t i = 0;
  bool neg = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    neg = num[0] == '-';
    i = 1;
  }
  // Catches an empty number and a lone sign, which the digit loop would accept as 0.
  if (i == num.size()) {
    return Error::New(fmt::format(texts::kParseIntSyntax, num));
  }
  unsigned long long v = 0;
  // The largest magnitude allowed: the negative side of a 64-bit integer reaches one further than
  // the positive.
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  // Remembered rather than returned at once, so that a bad character after too many digits is
  // still reported as a syntax error.
  bool range = false;
  for (; i < num.size(); ++i) {
    char c = num[i];
    if (c < '0' || c > '9') {
      return Error::New(fmt::format(texts::kParseIntSyntax, num));
    }
    if (!range) {
      // Tests v * 10 + digit against the limit without overflowing. With v = 922337203685477580
      // and the positive limit, digit 7 gives a bound equal to v and passes; digit 8 gives ...579
      // and is out of range.
      if (v > (limit - static_cast<unsigned>(c - '0')) / 10) range = true;
      else v = v * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (range) {
    return Error::New(fmt::format(texts::kParseIntRange, num));
  }
  // Negated while unsigned, because the magnitude 9223372036854775808 has no positive signed form
  // to negate.
  sessionKey = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {};
}
}  // namespace

// The caller holds mu. A bad address is returned as an error, which ends the session.
Error Session::AddRemoteClient(const std::string& address) {
  std::string key;
  std::int64_t sk = 0;
  if (auto err = ParseAddress(address, key, sk)) {
    return Error::New(fmt::format(texts::kInvalidRemoteSession, address, err.Text()));
  }
  impl_->remoteClientKeys[key].insert(sk);
  if (Tracing()) TraceLine(fmt::format(texts::kTraceAddRemoteClient, address, sessionKey_));
  return {};
}

// The caller holds mu. Removing a key or session that was never added is no error.
Error Session::RemoveRemoteClient(const std::string& address) {
  std::string key;
  std::int64_t sk = 0;
  if (auto err = ParseAddress(address, key, sk)) {
    return Error::New(fmt::format(texts::kInvalidRemoteSession, address, err.Text()));
  }
  auto it = impl_->remoteClientKeys.find(key);
  if (it != impl_->remoteClientKeys.end()) {
    it->second.erase(sk);
    // Drops the emptied entry, so the map does not grow with clients that have left.
    if (it->second.empty()) impl_->remoteClientKeys.erase(it);
  }
  if (Tracing()) TraceLine(fmt::format(texts::kTraceRemoveRemoteClient, address, sessionKey_));
  return {};
}

void Session::StartPings(const ContextPtr& ctx) {
  // A child context lets StopPings end the pings without cancelling the caller's context.
  ContextPtr pingCtx = ctx ? ctx->WithCancel() : Context::Background()->WithCancel();
  {
    std::lock_guard lock(impl_->mu);
    // A second call changes nothing; one ping loop runs per session.
    if (impl_->pingCtx) return;
    impl_->pingCtx = pingCtx;
  }
  auto ws = impl_->ws;
  asio::co_spawn(
      impl_->strand,
      [ws, pingCtx, interval = impl_->settings.pingInterval,
       deadline = impl_->settings.deadline]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(interval);
          auto r = co_await (timer.async_wait(asio::as_tuple(use_awaitable)) || pingCtx->Wait());
          // The second test covers a cancellation that came together with the timer, so no ping is
          // sent after it.
          if (r.index() != 0 || pingCtx->Done()) break;
          auto [ec] = co_await ws->WriteMessage(PingMessage, DeadlineIn(deadline),
                                                FrameBuffer(), asio::as_tuple(use_awaitable));
          // A failed ping does not end this loop; only the cancelled context does.
          if (ec) log::Root().WithError(ToError(ec)).Error(texts::kPingWriteError);
          log::Debug(texts::kWrotePing);
        }
      },
      log::LogOnException(texts::kTaskPingLoop));
}

// The context stays in place after the cancel, so pings cannot be started again. Repeated calls
// are harmless.
void Session::StopPings() {
  ContextPtr c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->pingCtx;
  }
  if (c) c->Cancel();
}

// Stops pings and closes the virtual connections but leaves the websocket open. May be called
// again, as the destructor does: the swap leaves an empty map, and TunnelClose runs without the
// lock.
void Session::Close() {
  StopPings();
  std::unordered_map<std::int64_t, ConnectionPtr> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  if (conns.empty()) return;
  auto reason = Error::New(texts::kTunnelDisconnect);
  for (auto& [id, conn] : conns) conn->TunnelClose(reason);
}

// Returns at once and without an error; a failed close message is only logged.
Error Session::ForceCloseMainConnection() {
  auto ws = impl_->ws;
  auto key = sessionKey_;
  // Handlers queued on the writer hold it weakly: a queued message must not keep its own
  // writer alive once everything else has let it go.
  ws->Write(CloseMessage, DeadlineIn(impl_->settings.deadline),
                   ClosePayload(1000, texts::kForceCloseReason),
                   WriteHandler([weak = std::weak_ptr(ws), key](error_code ec) {
                     if (ec) {
                       log::Root()
                           .WithError(ToError(ec))
                           .With("session_key", key)
                           .Error(texts::kSessionCloseError);
                     }
                     // Runs whether or not the close message could be written, so the network is
                     // closed in both cases.
                     if (auto w = weak.lock()) w->CloseNetwork();
                   }));
  return {};
}

// Announces a session as "key/number", the form ParseAddress reads. It cuts at the first slash, so
// clientKey must not contain one.
void Session::SessionAdded(const std::string& clientKey, std::int64_t sessionKey) {
  auto frame = Message::NewAddClient(fmt::format("{}/{}", clientKey, sessionKey));
  WriteMessage(Deadline{}, frame, WriteHandler([weak = std::weak_ptr(impl_->ws)](error_code ec) {
    // A lost announcement would leave the far end's registry wrong, so a failed write closes the
    // network, which ends the receive loop.
    if (auto w = weak.lock(); ec && w) w->CloseNetwork();
  }));
}

// Counterpart of SessionAdded, with the same address form and the same treatment of a failed
// write.
void Session::SessionRemoved(const std::string& clientKey, std::int64_t sessionKey) {
  auto frame = Message::NewRemoveClient(fmt::format("{}/{}", clientKey, sessionKey));
  WriteMessage(Deadline{}, frame, WriteHandler([weak = std::weak_ptr(impl_->ws)](error_code ec) {
    if (auto w = weak.lock(); ec && w) w->CloseNetwork();
  }));
}

}  // namespace zephlin::mux
