/*
 * Opens a connection to a target address through an HTTP, HTTPS or SOCKS5 proxy. DialThroughProxy
 * dials the proxy, arms a timer that closes the connection at the deadline, adds TLS for an https
 * proxy and runs either HttpConnect or Socks5Connect on the stream. Both return the stream
 * positioned at the first byte of tunnelled data, wrapped in a PrefixedStream if the proxy's
 * answer was read together with some of that data. On failure they return no stream, and
 * DialThroughProxy closes the connection it still holds.
 */
#include "tunnel_client/proxy_dial.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/completion.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls_stream.hpp"
#include "tunnel_client/texts.hpp"

namespace zephlin::tunnel_client {

namespace urls = boost::urls;

namespace {

// A CONNECT answer head larger than this is not a proxy speaking HTTP.
constexpr std::size_t kMaxResponseHead = 16 * 1024;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 input bytes reserve (5 + 2) / 3 * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts stop bytes from 0x80 up from being sign-extended and spilling into the other bits
    // of v.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left and the missing ones count as zero bits. "a:" becomes "YTo=", while
  // a single byte gives two characters and "==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Serves bytes that were read past the proxy's answer before reading the stream itself.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::shared_ptr<ByteStream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void Close() override { inner_->Close(); }
  Error CloseReason() const override { return inner_->CloseReason(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 protected:
  // A read is served either from the prefix or from the inner stream, never from both. With 10
  // prefix bytes and a 4-byte buffer, the reads return 4, 4 and 2 bytes, and the next one goes to
  // the inner stream.
  void DoRead(asio::mutable_buffer buffer, IoHandler handler) override {
    if (prefix_.empty() || buffer.size() == 0) {
      inner_->async_read_some(buffer, std::move(handler));
      return;
    }
    std::size_t n = std::min(buffer.size(), prefix_.size());
    std::memcpy(buffer.data(), prefix_.data(), n);
    prefix_.erase(0, n);
    // The handler's executor must be fetched before the handler is moved into the lambda below.
    auto ex = asio::get_associated_executor(handler, inner_->get_executor());
    // Posting means the handler does not run inside the read call itself, as a caller of an
    // asynchronous read expects.
    asio::post(inner_->get_executor(),
               asio::bind_executor(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); }));
  }
  void DoWrite(ConstBuffers buffers, IoHandler handler) override {
    inner_->async_write_some(std::span(buffers.bufs.data(), buffers.count), std::move(handler));
  }

 private:
  std::shared_ptr<ByteStream> inner_;
  std::string prefix_;  // touched only by the one outstanding read
};

struct Credentials {
  bool present = false;
  std::string user;
  std::string password;
};

Credentials CredentialsOf(urls::url_view u) {
  Credentials c;
  if (!u.has_userinfo()) return c;
  // Kept apart from the texts, because a URL may carry userinfo whose user name is empty.
  c.present = true;
  // user() and password() return the percent-decoded text, so the proxy gets the real characters.
  c.user = u.user();
  c.password = u.password();
  return c;
}

// A single write may take only part of the data, hence the loop. data is only a view, so its owner
// has to live until this coroutine finishes.
asio::awaitable<Error> WriteAll(ByteStream& s, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(data.data() + done, data.size() - done), kTuple);
    if (ec) co_return s.ErrorFor(ec);
    done += n;
  }
  co_return Error();
}

// It never asks for more than is still missing, so no tunnelled byte is consumed along with a
// SOCKS reply. That is why Socks5Connect needs no PrefixedStream.
asio::awaitable<Error> ReadExactly(ByteStream& s, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(data + done, size - done), kTuple);
    if (ec) co_return s.ErrorFor(ec);
    done += n;
  }
  co_return Error();
}

asio::awaitable<DialResult> HttpConnect(std::shared_ptr<ByteStream> conn, urls::url_view proxyUrl,
                                        const std::string& target) {
  std::string req = texts::kConnectRequest + target + texts::kConnectRequestHost + target + "\r\n";
  auto cred = CredentialsOf(proxyUrl);
  if (cred.present) {
    req += texts::kProxyAuthorization + Base64(cred.user + ":" + cred.password) + "\r\n";
  }
  req += "\r\n";
  if (auto err = co_await WriteAll(*conn, req)) {
    co_return DialResult{nullptr, err.Wrap(texts::kProxyConnectTo + target)};
  }

  std::string head;
  std::array<char, 4096> chunk;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(chunk), kTuple);
    if (ec) {
      co_return DialResult{nullptr, conn->ErrorFor(ec).Wrap(texts::kProxyConnectTo + target +
                                                          texts::kReadingProxyAnswer)};
    }
    head.append(chunk.data(), n);
    // The whole head is searched again after each read, because the blank line may be split
    // between two chunks.
    end = head.find("\r\n\r\n");
    // The limit applies only while the blank line is missing, so a head that ends within the chunk
    // crossing the limit is still accepted.
    if (end == std::string::npos && head.size() > kMaxResponseHead) {
      co_return DialResult{nullptr, Error::New(texts::kProxyConnectTo + target +
                                               texts::kProxyAnswerTooLarge)};
    }
  }
  // Bytes after the blank line already belong to the tunnel, for instance when the target speaks
  // first. Dropping them would corrupt the stream.
  std::string leftover = head.substr(end + 4);
  // The blank line found above guarantees that this find succeeds. The view points into head,
  // which must stay unchanged from here on.
  std::string_view statusLine(head.data(), head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  bool wellFormed = statusLine.size() >= 12 && statusLine.substr(0, 7) == "HTTP/1." &&
                    statusLine[8] == ' ' && std::isdigit(static_cast<unsigned char>(statusLine[9])) &&
                    std::isdigit(static_cast<unsigned char>(statusLine[10])) &&
                    std::isdigit(static_cast<unsigned char>(statusLine[11]));
  if (!wellFormed) {
    co_return DialResult{nullptr, Error::New(texts::kProxyConnectTo + target +
                                             texts::kProxyAnswerMalformed)};
  }
  // Skips "HTTP/1.1 ", leaving "200 Connection established". The length check above ensures that
  // at least the three digits remain.
  std::string_view status = statusLine.substr(9);
  // Any 2xx status opens the tunnel; for other codes the status text goes into the error.
  if (status[0] != '2') {
    co_return DialResult{nullptr, Error::New(texts::kProxyConnectTo + target + texts::kProxyConnectRefused +
                                             std::string(status))};
  }
  if (!leftover.empty()) {
    conn = std::make_shared<PrefixedStream>(std::move(conn), std::move(leftover));
  }
  co_return DialResult{std::move(conn), {}};
}

std::string SocksReplyText(unsigned code) {
  switch (code) {
    case 1: return texts::kSocksGeneralFailure;
    case 2: return texts::kSocksNotAllowed;
    case 3: return texts::kSocksNetworkUnreachable;
    case 4: return texts::kSocksHostUnreachable;
    case 5: return texts::kSocksConnectionRefused;
    case 6: return texts::kSocksTtlExpired;
    case 7: return texts::kSocksCommandNotSupported;
    case 8: return texts::kSocksAddressTypeNotSupported;
  }
  return texts::kSocksUnknownReply + std::to_string(code);
}

// Runs the SOCKS5 exchange in lockstep: method greeting, optional password login, connect request,
// reply. Each answer is read to its exact length before the next message is sent.
asio::awaitable<DialResult> Socks5Connect(std::shared_ptr<ByteStream> conn, urls::url_view proxyUrl,
                                          const std::string& target) {
  auto fail = [&](std::string text) { return DialResult{nullptr, Error::New(texts::kSocks5ConnectTo + target + ": " + text)}; };
  std::string host, portText;
  if (!SplitHostPort(target, host, portText)) co_return fail(texts::kSocksMissingPort);
  unsigned long port = 0;
  // The tests run left to right, so stoul sees one to five digits and cannot throw; 99999 passes
  // the digit tests but fails the range test. port is assigned inside the condition.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(portText)) > 65535)
    co_return fail(texts::kSocksInvalidPort + portText);

  auto cred = CredentialsOf(proxyUrl);
  // The explicit lengths are needed because the literals contain zero bytes, where a plain C
  // string would end. With credentials, method 0 (none) and method 2 (user and password) are
  // offered, otherwise only method 0.
  std::string greeting = cred.present ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto err = co_await WriteAll(*conn, greeting)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
  unsigned char choice[2];
  if (auto err = co_await ReadExactly(*conn, choice, 2)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
  if (choice[0] != 5) co_return fail(texts::kSocksNotVersion5);
  // Method 2 counts only if it was offered; chosen without credentials, it ends in the error
  // branch below. A proxy that picks method 0 is never sent the credentials.
  if (choice[1] == 0x02 && cred.present) {
    // Each length travels in a single byte, hence the limit of 255. An empty password is allowed,
    // an empty user name is not.
    if (cred.user.empty() || cred.user.size() > 255 || cred.password.size() > 255)
      co_return fail(texts::kSocksCredentialsLength);
    std::string auth;
    // This is the version of the login exchange, which is 1 and not the 5 of SOCKS itself.
    auth += '\x01';
    auth += static_cast<char>(cred.user.size());
    auth += cred.user;
    auth += static_cast<char>(cred.password.size());
    auth += cred.password;
    if (auto err = co_await WriteAll(*conn, auth)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
    unsigned char status[2];
    if (auto err = co_await ReadExactly(*conn, status, 2)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
    if (status[1] != 0) co_return fail(texts::kSocksAuthenticationFailed);
  } else if (choice[1] != 0x00) {
    co_return fail(texts::kSocksNoAuthenticationMethod);
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // An IP literal is sent in binary, while any other host goes as a name for the proxy to resolve.
  // "example.com" becomes 0x03, the length 11 and its 11 characters.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (host.empty() || host.size() > 255) co_return fail(texts::kSocksHostLength);
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 0x01, 0xBB.
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  if (auto err = co_await WriteAll(*conn, req)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};

  // These four bytes are version, result, a reserved byte and the type of the bound address, which
  // decides how much more must be read.
  unsigned char reply[4];
  if (auto err = co_await ReadExactly(*conn, reply, 4)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
  if (reply[0] != 5) co_return fail(texts::kSocksNotVersion5);
  if (reply[1] != 0) co_return fail(SocksReplyText(reply[1]));
  std::size_t boundLen = 0;
  switch (reply[3]) {
    case 1: boundLen = 4; break;
    case 4: boundLen = 16; break;
    case 3: {
      unsigned char len;
      if (auto err = co_await ReadExactly(*conn, &len, 1)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
      boundLen = len;
      break;
    }
    default: co_return fail(texts::kSocksUnknownAddressType);
  }
  std::array<unsigned char, 255 + 2> bound;
  // The bound address and its two-byte port are not used, but they have to be read off, or they
  // would show up as the first tunnelled data. The array fits the longest case, a 255-byte name
  // plus the port.
  if (auto err = co_await ReadExactly(*conn, bound.data(), boundLen + 2)) co_return DialResult{nullptr, err.Wrap(texts::kSocks5ConnectTo + target)};
  co_return DialResult{std::move(conn), {}};
}

}  // namespace

asio::awaitable<DialResult> DialThroughProxy(const NetDial& netDial, urls::url_view proxyUrl,
                                             std::string targetAddress, Deadline deadline,
                                             const ProxyDialOptions& options) {
  std::string scheme(proxyUrl.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string defaultPort;
  if (scheme == "http") defaultPort = "80";
  else if (scheme == "https") defaultPort = "443";
  else if (scheme == "socks5" || scheme == "socks5h") defaultPort = "1080";
  else co_return DialResult{nullptr, Error::New(texts::kProxyUnknownScheme + scheme)};

  std::string host(proxyUrl.encoded_host());  // IPv6 keeps its brackets, as a dial needs
  std::string port = proxyUrl.has_port() && !proxyUrl.port().empty() ? std::string(proxyUrl.port()) : defaultPort;
  const std::string proxyAddress = host + ":" + port;

  // The dial gets the deadline itself; the timer below covers only the exchange that follows.
  auto dialed = co_await netDial(proxyAddress, deadline);
  if (dialed.err) co_return DialResult{nullptr, dialed.err.Wrap(texts::kProxy + proxyAddress)};
  std::shared_ptr<ByteStream> conn = dialed.conn;

  // The deadline closes the proxy connection, which ends whatever exchange is under way.
  auto expired = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer guard(ex);
  // A default-constructed deadline means no limit, and the timer is then never armed.
  if (deadline != Deadline{}) {
    guard.expires_at(deadline);
    // A weak reference, so that a pending timer does not keep the connection open.
    std::weak_ptr<ByteStream> weak = conn;
    guard.async_wait([weak, expired](error_code ec) {
      // Cancelling the timer also calls the handler, with an error, and must not count as a
      // timeout.
      if (ec) return;
      *expired = true;
      if (auto c = weak.lock()) c->Close();
    });
  }

  DialResult result;
  if (scheme == "https") {
    auto tls = options.tls ? options.tls : MakeClientTlsContext();
    std::string serverName = proxyUrl.host_type() == urls::host_type::ipv6
                                 ? proxyUrl.host_ipv6_address().to_string()
                                 : std::string(proxyUrl.host());
    result = co_await TlsClientHandshake(conn, tls, serverName, true, {}, deadline);
    if (!result.err) {
      // conn is replaced only after a successful handshake; after a failed one it is still the
      // plain connection, which the cleanup below closes.
      conn = result.conn;
      result = co_await HttpConnect(conn, proxyUrl, targetAddress);
    } else {
      result.err = result.err.Wrap(texts::kProxy + proxyAddress);
    }
  } else if (scheme == "http") {
    result = co_await HttpConnect(conn, proxyUrl, targetAddress);
  } else {
    result = co_await Socks5Connect(conn, proxyUrl, targetAddress);
  }
  guard.cancel();
  // expired is checked even after a success, because the timer may have closed the connection just
  // as the exchange finished.
  if (result.err || *expired) {
    conn->Close();
    if (*expired) {
      // The timeout replaces whatever read or write error the closing caused, so the caller sees
      // timed_out whichever step was interrupted.
      co_return DialResult{nullptr, Error::FromCode(asio::error::timed_out,
                                                    texts::kProxy + proxyAddress + texts::kProxyTimeout)};
    }
    co_return DialResult{nullptr, result.err};
  }
  co_return result;
}

}  // namespace zephlin::tunnel_client
