#include "proxy/upgrade_relay.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "net/completion.hpp"
#include "net/copy_stream.hpp"
#include "net/http_request.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kRelayBuffer = 32 * 1024;
constexpr auto kUpgradeRefusalDeadline = std::chrono::seconds(10);

using http_server::kMaxHeaderBytes;

asio::awaitable<Error> WriteAll(const std::shared_ptr<ByteStream>& s, std::string_view data) {
  if (data.empty()) co_return Error();
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(data), kTuple);
  if (ec) co_return s->ErrorFor(ec);
  co_return Error();
}

// The backend's answer to the upgrade request: what was read of it (the head and perhaps more)
// and the parser that has taken the head.
struct UpgradeAnswer {
  beast::flat_buffer buf;
  std::size_t headLen = 0;
  http::response_parser<http::buffer_body> parser;

  unsigned Status() const { return parser.get().result_int(); }
  std::string_view Raw() const { return {static_cast<const char*>(buf.data().data()), buf.size()}; }
};

// Reads a response head from the backend; returns its length within buf.
asio::awaitable<std::pair<std::size_t, Error>> ReadResponseHead(ByteStream& s, beast::flat_buffer& buf) {
  using R = std::pair<std::size_t, Error>;
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    auto pos = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (pos != std::string_view::npos) co_return R{pos + 4, Error()};
    scanned = data.size();
    if (data.size() > kMaxHeaderBytes) co_return R{0, Error::New(texts::kResponseHeadersTooLarge)};
    auto [ec, n] = co_await s.async_read_some(buf.prepare(16 * 1024), kTuple);
    if (ec) {
      if (ec == asio::error::eof) co_return R{0, Error::New(texts::kUnexpectedEof)};
      co_return R{0, s.ErrorFor(ec)};
    }
    buf.commit(n);
  }
}

// Sends the request head on as HTTP/1.1 with the client in X-Forwarded-For.
asio::awaitable<Error> SendRequestHead(const std::shared_ptr<ByteStream>& backend, const http_server::Request& r) {
  http::request_header<> out = r.head;
  out.version(11);
  AppendForwardedFor(out, r.remoteAddr);
  co_return co_await WriteAll(backend, SerializeRequestHead(out));
}

// Reads and parses the answer's head; only 101 and refusals (400 and above) may be relayed.
asio::awaitable<Error> ReadUpgradeAnswer(ByteStream& backend, UpgradeAnswer& answer) {
  auto [headLen, herr] = co_await ReadResponseHead(backend, answer.buf);
  if (herr) co_return herr;
  answer.headLen = headLen;
  answer.parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
  answer.parser.body_limit(boost::none);
  error_code pec;
  answer.parser.put(asio::buffer(answer.buf.data().data(), headLen), pec);
  if (pec || !answer.parser.is_header_done()) {
    co_return Error::FromCode(pec, texts::kMalformedResponse + pec.message());
  }
  const unsigned status = answer.Status();
  if (status != 101 && status < 400) {
    co_return Error::New(fmt::format(texts::kInvalidUpgradeResponse, status));
  }
  co_return Error();
}

// One direction of an upgraded connection. Either direction ending ends the relay: closing both
// wakes the other copy.
asio::awaitable<void> Pipe(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  co_await CopyStream(*from, *to, kRelayBuffer);
  from->Close();
  to->Close();
}

// The switch: the backend's answer to the client, what the client sent past its request head
// to the backend, then bytes both ways until either side ends.
asio::awaitable<void> Splice(std::shared_ptr<ByteStream> client, std::shared_ptr<ByteStream> backend,
                             std::string_view answer, std::string_view clientBuffered) {
  if (co_await WriteAll(client, answer) || co_await WriteAll(backend, clientBuffered)) {
    client->Close();
    backend->Close();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (Pipe(client, backend) && Pipe(backend, client));
}

// Copies the refusal's body to the client, fed through the parser only to learn where the
// answer ends; stops at its end or at the first failure.
asio::awaitable<void> CopyRefusalBody(const std::shared_ptr<ByteStream>& client, ByteStream& backend,
                                      UpgradeAnswer& answer) {
  auto& buf = answer.buf;
  auto& parser = answer.parser;
  std::vector<char> scratch(kRelayBuffer);
  buf.consume(answer.headLen);
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      std::string_view chunk(static_cast<const char*>(buf.data().data()), buf.size());
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      error_code ec;
      auto n = parser.put(buf.data(), ec);
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) break;
      if (co_await WriteAll(client, chunk.substr(0, n))) break;
      buf.consume(n);
      if (n > 0) continue;
    }
    auto [ec, n] = co_await backend.async_read_some(buf.prepare(kRelayBuffer), kTuple);
    if (ec) {
      if (ec == asio::error::eof) {
        error_code eec;
        parser.put_eof(eec);
      }
      break;
    }
    buf.commit(n);
  }
}

// A refusal: pass the upstream's answer on, bounded in time, and end the connection.
asio::awaitable<void> PassOnRefusal(std::shared_ptr<ByteStream> client, std::shared_ptr<ByteStream> backend,
                                    UpgradeAnswer& answer) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(kUpgradeRefusalDeadline);
  deadline.async_wait([client, backend](error_code ec) {
    if (ec) return;
    client->Close();
    backend->Close();
  });
  if (!co_await WriteAll(client, answer.Raw().substr(0, answer.headLen))) {
    co_await CopyRefusalBody(client, *backend, answer);
  }
  deadline.cancel();
  client->Close();
}

}  // namespace

asio::awaitable<void> RelayUpgrade(http_server::Response& w, http_server::Request& r,
                                   routing::Transport& transport, ErrorResponder fail) {
  auto dialed = co_await transport.DialBackend();
  if (dialed.err) {
    fail(w, r, dialed.err.Wrap(texts::kDialBackendFailed));
    co_return;
  }
  std::shared_ptr<ByteStream> backend = dialed.conn;
  // The backend is closed on every way out but the switch, whose copies close it.
  struct Closer {
    std::shared_ptr<ByteStream> s;
    bool armed = true;
    ~Closer() {
      if (armed && s) s->Close();
    }
  } closeBackend{backend};

  if (auto err = co_await SendRequestHead(backend, r)) {
    fail(w, r, err.Wrap(texts::kSendRequestFailed));
    co_return;
  }
  UpgradeAnswer answer;
  if (auto err = co_await ReadUpgradeAnswer(*backend, answer)) {
    fail(w, r, err);
    co_return;
  }
  std::shared_ptr<ByteStream> client;
  std::string clientBuffered;
  // The answer goes out raw; its status stays on the response for the server's records.
  w.WriteHeader(answer.Status());
  if (auto err = w.Hijack(client, clientBuffered)) {
    fail(w, r, err);
    co_return;
  }
  if (answer.Status() == 101) {
    closeBackend.armed = false;
    co_await Splice(client, backend, answer.Raw(), clientBuffered);
    co_return;
  }
  co_await PassOnRefusal(client, backend, answer);
}

}  // namespace zephlin::proxy
