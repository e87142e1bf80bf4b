// The websocket message path into a session: the input becomes websocket messages that a far
// end sends to a serving session over a real loopback websocket, then the far end closes. The
// session must end (refusing a bad frame, or at the close) and leave nothing behind.
//
// Input: byte 0 picks the side under test (even: the accepting end, as the tunnel server runs
// it; odd: the dialling end, as a tunnel client runs it), then messages as a two-byte length
// (the top bit of the first byte marks a text message) followed by that many bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "mux/tunnel_stream.hpp"
#include "log/log.hpp"
#include "mux/session.hpp"
#include "net/tcp_stream.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zephlin;
using mux::WebSocket;
using mux::WebSocketPtr;

namespace {

// One io_context and its threads for the whole run.
struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  Io() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
};

Io& TheIo() {
  static Io* io = new Io();  // never destroyed: its threads run until the process ends
  return *io;
}

struct Pair {
  WebSocketPtr server, client;
};

asio::awaitable<Pair> MakePair(Io& io) {
  auto port = io.acceptor.local_endpoint().port();
  auto serverSide = [&]() -> asio::awaitable<WebSocketPtr> {
    auto sock = co_await io.acceptor.async_accept(asio::make_strand(io.io), asio::use_awaitable);
    auto ws = mux::MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_accept(asio::use_awaitable);
    co_return ws;
  };
  auto clientSide = [&]() -> asio::awaitable<WebSocketPtr> {
    tcp::socket sock(asio::make_strand(io.io));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    auto ws = mux::MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_handshake("127.0.0.1", "/tunnel", asio::use_awaitable);
    co_return ws;
  };
  using namespace asio::experimental::awaitable_operators;
  auto [s, c] = co_await (serverSide() && clientSide());
  co_return Pair{s, c};
}

struct Frame {
  bool text = false;
  std::string bytes;
};

// The far end: sends the frames, then closes and reads until the close completes.
asio::awaitable<void> FarEnd(WebSocketPtr ws, std::vector<Frame> frames) {
  ws->read_message_max(0);
  for (auto& f : frames) {
    ws->text(f.text);
    auto [ec, n] = co_await ws->async_write(asio::buffer(f.bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  co_await ws->async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

template <class T>
void AwaitOrAbort(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "fuzz_ws_session: %s did not end\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::Level::Panic);
  TheIo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool clientSide = data[0] & 1;
  std::vector<Frame> frames;
  std::size_t i = 1;
  while (i + 2 <= size && frames.size() < 32) {
    Frame f;
    f.text = data[i] & 0x80;
    std::size_t len = (static_cast<std::size_t>(data[i] & 0x7f) << 8) | data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    f.bytes.assign(reinterpret_cast<const char*>(data) + i, len);
    i += len;
    frames.push_back(std::move(f));
  }

  Io& io = TheIo();
  auto pair = asio::co_spawn(io.io, MakePair(io), asio::use_future);
  AwaitOrAbort(pair, "the websocket handshake");
  auto [serverWs, clientWs] = pair.get();

  // The session under test sits on one end; the far end writes the input.
  WebSocketPtr own = clientSide ? clientWs : serverWs;
  WebSocketPtr far = clientSide ? serverWs : clientWs;
  std::shared_ptr<mux::Session> session;
  if (clientSide) {
    // A tunnel client that announced one target, and whose dial of it fails.
    session = mux::Session::NewClientSession(
        [](const std::string& network, const std::string& address) {
          return network == "tcp" && address == "127.0.0.1:9";
        },
        own);
  } else {
    session = mux::Session::NewSession(7, "fuzz", own);
  }
  session->SetDialer([](std::string, std::string, Deadline) -> asio::awaitable<DialResult> {
    co_return DialResult{nullptr, Error::New("dial refused")};
  });

  auto served = asio::co_spawn(session->get_executor(), session->Serve(Context::Background()), asio::use_future);
  auto farDone = asio::co_spawn(far->get_executor(), FarEnd(far, std::move(frames)), asio::use_future);
  AwaitOrAbort(served, "the session");
  auto result = served.get();
  if (!result.err) std::abort();  // Serve always ends with the reason
  session->Close();
  session->CloseWebSocket();
  AwaitOrAbort(farDone, "the far end");
  asio::co_spawn(far->get_executor(), [far]() -> asio::awaitable<void> {
    far->next_layer().Get()->Close();
    co_return;
  }, asio::use_future).wait();
  if (session->ConnectionCount() != 0) std::abort();
  return 0;
}
