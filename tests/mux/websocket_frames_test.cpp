/*
 * Checks websocket framing at two levels: the decoder alone on byte strings, then a reader on live
 * loopback connections. Frame and Raw build wire bytes, Decode pushes them through a FrameDecoder
 * in reads of a chosen size, and the tests compare the resulting list of events. The connection
 * tests call SetupDeadline, take messages one at a time through ReadOne on the websocket's own
 * executor, then call Stop and close the socket. Their far end is a hand-written server, Beast
 * itself, or raw bytes written below Beast.
 */
#include "mux/websocket_frames.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/sha.h>

#include "mux/tunnel_stream.hpp"
#include "mux/websocket_writer.hpp"
#include "support/mux_fixture.hpp"

namespace zephlin::mux {
namespace {

namespace websocket = boost::beast::websocket;
using namespace testing;
using Event = FrameDecoder::Event;

// One frame as a peer puts it on the wire; masked with a fixed key when `masked`.
std::string Frame(int opcode, std::string_view payload, bool masked, bool fin = true, int rsv = 0) {
  static const unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  unsigned char header[kMaxFrameHeader];
  std::size_t n = PutFrameHeader(header, opcode, payload.size(), masked ? kKey : nullptr);
  // The header is changed after it is built, so invalid combinations can be made too. A final
  // binary frame starts with 0x82; clearing the top bit gives 0x02, a fragment with more to
  // follow.
  if (!fin) header[0] &= 0x7f;
  // The three reserved bits sit just under the top bit, so an rsv of 4 sets 0x40.
  header[0] |= static_cast<unsigned char>(rsv << 4);
  std::string out(reinterpret_cast<const char*>(header), n);
  std::string body(payload);
  if (masked) {
    MaskCopy(reinterpret_cast<unsigned char*>(body.data()), reinterpret_cast<const unsigned char*>(payload.data()),
             payload.size(), kKey, 0);
  }
  return out + body;
}

// A frame header written by hand, payload unmasked.
std::string Raw(std::initializer_list<unsigned char> header, std::string_view payload = {}) {
  // Length bytes are taken as given, so a header can use a longer length form than its payload
  // needs or announce a payload that is not there.
  return std::string(header.begin(), header.end()) + std::string(payload);
}

// One decoder event with its payload copied into a string, so that it can be compared after the
// decoder has moved on to later reads.
struct Got {
  Event event;
  int type = 0;
  std::string data;
  std::uint16_t closeCode = 0;
  error_code error;
};

// Feeds `wire` to a decoder in reads of at most `chunk` bytes and collects every event up to the
// first failure.
std::vector<Got> Decode(const std::string& wire, std::size_t chunk, bool masked = true,
                        std::uint64_t maxMessage = 1 << 20) {
  FrameDecoder d(masked, maxMessage);
  std::vector<Got> out;
  std::size_t fed = 0;
  for (;;) {
    auto r = d.Next();
    if (r.event == Event::NeedMore) {
      // Bytes left in an unfinished frame at the end of the wire produce no entry, so callers
      // notice a lost or stuck frame by the number of events.
      if (fed == wire.size()) return out;
      auto room = d.Prepare();
      EXPECT_GE(room.size(), FrameDecoder::kMinRead);
      // Prepare may offer less than chunk, so a chunk as long as the wire means reads as large as
      // the decoder's room allows, not necessarily a single one.
      const std::size_t n = std::min({chunk, room.size(), wire.size() - fed});
      std::memcpy(room.data(), wire.data() + fed, n);
      d.Commit(n);
      fed += n;
      continue;
    }
    out.push_back(Got{r.event, r.type, std::string(reinterpret_cast<const char*>(r.data), r.size), r.closeCode,
                      r.error});
    if (r.event == Event::Fail) return out;
  }
}

TEST(FrameDecoderTest, MessagesAndControlFramesComeOutWholeWhateverTheReadsCutThem) {
  const std::string big(300000, 'x');
  // Nine frames give seven events: the three text fragments, one of them empty, join into a single
  // "abcd". The close payload begins with its code in network byte order, 0x0fa0 = 4000, and the
  // rest is the reason.
  const std::string wire = Frame(kOpBinary, "hello", true) + Frame(kOpText, "ab", true, false) +
                           Frame(kOpPing, "p1", true) + Frame(kOpContinuation, "", true, false) +
                           Frame(kOpContinuation, "cd", true) + Frame(kOpBinary, big, true) +
                           Frame(kOpBinary, "", true) + Frame(kOpPong, "", true) +
                           Frame(kOpClose, std::string("\x0f\xa0", 2) + "bye", true);
  // Reads of one byte cut inside headers, mask keys and payloads alike; the longest ones put many
  // frames into the buffer at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    auto got = Decode(wire, chunk);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].event, Event::Message);
    EXPECT_EQ(got[0].type, kOpBinary);
    EXPECT_EQ(got[0].data, "hello");
    // A control frame between the fragments of a message comes out before the message.
    EXPECT_EQ(got[1].event, Event::Ping);
    EXPECT_EQ(got[1].data, "p1");
    EXPECT_EQ(got[2].event, Event::Message);
    EXPECT_EQ(got[2].type, kOpText);
    EXPECT_EQ(got[2].data, "abcd");
    EXPECT_EQ(got[3].data, big);
    EXPECT_EQ(got[4].event, Event::Message);
    EXPECT_EQ(got[4].data, "");
    EXPECT_EQ(got[5].event, Event::Pong);
    EXPECT_EQ(got[6].event, Event::Close);
    EXPECT_EQ(got[6].closeCode, 4000);
    EXPECT_EQ(got[6].data, "bye");
  }
  // A close frame may carry no code at all; it still comes out as a close, with a code that stands
  // for its absence.
  auto none = Decode(Frame(kOpClose, "", true), 100);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].closeCode, kCloseNoStatus);
}

TEST(FrameDecoderTest, ProtocolViolationsFailWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string wire;
    bool masked;  // the peer must mask
    websocket::error error;
    std::uint16_t closeCode = kCloseProtocolError;
  };
  // In the raw headers 0x82 is a final binary frame, and 126 or 127 announces a 16-bit or 64-bit
  // length, which must not be used for a size that fits a shorter form. A control frame holds at
  // most 125 bytes, hence the ping of 126. The close payloads 0x03ed, 0x03e7 and 0x03e8 are 1005,
  // 999 and 1000; the last is a valid code, so the failure comes from 0xc3 lacking its
  // continuation byte.
  const std::vector<Case> cases = {
      {"reserved bit", Frame(kOpBinary, "x", true, true, 4), true, websocket::error::bad_reserved_bits},
      {"reserved opcode", Frame(0x3, "x", true), true, websocket::error::bad_opcode},
      {"unmasked from the dialling end", Frame(kOpBinary, "x", false), true, websocket::error::bad_unmasked_frame},
      {"masked from the accepting end", Frame(kOpBinary, "x", true), false, websocket::error::bad_masked_frame},
      {"continuation first", Frame(kOpContinuation, "x", true), true, websocket::error::bad_continuation},
      {"new message inside one", Frame(kOpBinary, "a", true, false) + Frame(kOpBinary, "b", true), true,
       websocket::error::bad_data_frame},
      {"fragmented ping", Frame(kOpPing, "x", true, false), true, websocket::error::bad_control_fragment},
      {"long ping", Frame(kOpPing, std::string(126, 'p'), false), false, websocket::error::bad_control_size},
      {"16-bit length under 126", Raw({0x82, 126, 0, 5}, "hello"), false, websocket::error::bad_size},
      {"64-bit length under 65536", Raw({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5}, "hello"), false,
       websocket::error::bad_size},
      {"64-bit length with the top bit", Raw({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 5}), false,
       websocket::error::message_too_big, kCloseTooBig},
      {"close of one byte", Frame(kOpClose, "\x03", false), false, websocket::error::bad_close_size},
      {"close code 1005", Frame(kOpClose, "\x03\xed", false), false, websocket::error::bad_close_code},
      {"close code 999", Frame(kOpClose, "\x03\xe7", false), false, websocket::error::bad_close_code},
      {"close reason not UTF-8", Frame(kOpClose, "\x03\xe8\xc3\x28", false), false,
       websocket::error::bad_close_payload},
      {"message too big", Frame(kOpBinary, std::string(101, 'x'), false), false, websocket::error::message_too_big,
       kCloseTooBig},
      {"fragments too big together", Frame(kOpBinary, std::string(60, 'x'), false, false) +
                                         Frame(kOpContinuation, std::string(41, 'x'), false),
       false, websocket::error::message_too_big, kCloseTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 100 bytes, a single frame of 101 fails, and so do fragments of 60 and 41,
    // each small enough alone.
    auto got = Decode(c.wire, c.wire.size(), c.masked, 100);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().event, Event::Fail);
    EXPECT_EQ(got.back().error, c.error);
    EXPECT_EQ(got.back().closeCode, c.closeCode);
  }
}

TEST(FrameDecoderTest, ABufferGrownForLargeFramesIsGivenBackAfterSmallOnes) {
  FrameDecoder d(false, 1 << 20);
  auto feed = [&](const std::string& wire) {
    std::size_t fed = 0;
    while (fed < wire.size()) {
      auto room = d.Prepare();
      const std::size_t n = std::min(room.size(), wire.size() - fed);
      std::memcpy(room.data(), wire.data() + fed, n);
      d.Commit(n);
      fed += n;
      // Every complete frame is taken out before the next Prepare, so the buffer holds at most one
      // unfinished frame when more room is asked for.
      while (d.Next().event != Event::NeedMore) {
      }
    }
  };
  feed(Frame(kOpBinary, std::string(200000, 'b'), false));
  EXPECT_GT(d.Capacity(), 200000u);
  std::string smalls;
  // Each small frame is a two-byte header and one byte of payload, 210 bytes in all, far less than
  // the large frame needed.
  for (int i = 0; i < 70; ++i) smalls += Frame(kOpBinary, "s", false);
  feed(smalls);
  // The capacity is checked after one more request for room, with nothing left in the buffer.
  d.Prepare();
  EXPECT_EQ(d.Capacity(), FrameDecoder::kInitialCapacity);
}

// A frame cut by a read moves to the front: the next read may fill the rest of the buffer,
// not only what was left behind the cut.
TEST(FrameDecoderTest, ACutFrameLeavesTheWholeBufferToTheNextRead) {
  FrameDecoder d(false, 1 << 20);
  std::string wire;
  while (wire.size() < 10000) wire += Frame(kOpBinary, std::string(100, 'a'), false);
  // Two header bytes and 48 of the 100 payload bytes: the length is known, but the frame cannot be
  // completed.
  const std::string cut = Frame(kOpBinary, std::string(100, 'c'), false).substr(0, 50);
  wire += cut;
  auto room = d.Prepare();
  // The whole wire has to fit one read: 99 frames of 102 bytes and the 50 cut ones, 10148 bytes.
  ASSERT_GE(room.size(), wire.size());
  std::memcpy(room.data(), wire.data(), wire.size());
  d.Commit(wire.size());
  while (d.Next().event == Event::Message) {
  }
  EXPECT_EQ(d.Buffered(), cut.size());
  // Had the cut frame stayed where it was, the 10098 bytes consumed before it would be missing
  // from this room as well.
  EXPECT_EQ(d.Prepare().size(), d.Capacity() - cut.size());
}

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("plain"));
  EXPECT_TRUE(IsUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € and an emoji
  // In order: a lead byte without its continuation, overlong forms in two and three bytes, a
  // surrogate (U+D800), a value past U+10FFFF, a byte that never occurs in UTF-8, and a
  // continuation byte with no lead.
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << bad;
  }
}

// The reading end of a websocket whose far end is driven by hand or by Beast.
asio::awaitable<WebsocketWriter::ReadResult> ReadOne(std::shared_ptr<WebsocketWriter> w) {
  // The coroutine holds the shared pointer by value, so the writer lives at least as long as the
  // read.
  co_return co_await w->NextReader();
}

// The far end's frames may arrive in the same segment as its handshake response: they must not
// be lost to the library's handshake read.
TEST(WebsocketReaderTest, FramesInTheHandshakeResponsesSegmentAreRead) {
  IoPool pool;
  tcp::acceptor acceptor(pool.Io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // The server is plain blocking code on its own thread, which leaves it in control of exactly
  // which bytes go out together.
  auto served = std::async(std::launch::async, [&] {
    tcp::socket s = acceptor.accept();
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1)) == 1) request += c;
    // 19 is the length of the header name with its colon and space, so the key starts right after
    // them.
    const auto at = request.find("Sec-WebSocket-Key: ") + 19;
    // The accept value is the Base64 of the SHA-1 of the client's key followed by this fixed GUID
    // from the websocket protocol; with any other value the client's handshake would fail.
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string accept(boost::beast::detail::base64::encoded_size(sizeof(digest)), '\0');
    accept.resize(boost::beast::detail::base64::encode(accept.data(), digest, sizeof(digest)));
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + Frame(kOpBinary, "first", false) +
                              Frame(kOpBinary, "second", false);
    // A single write carries the response and both frames, so the client's handshake read can pick
    // up frame bytes along with the headers.
    asio::write(s, asio::buffer(reply));
    // Held open until the reads are done.
    error_code ec;
    // Blocks until the client closes; the error goes into ec because the end of the connection is
    // expected here and must not throw.
    asio::read(s, asio::buffer(&c, 1), ec);
  });
  auto ws = pool.Run([&]() -> asio::awaitable<WebSocketPtr> {
    tcp::socket sock(asio::make_strand(pool.Io()));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    auto ws = MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_handshake("127.0.0.1", "/tunnel", use_awaitable);
    co_return ws;
  }());
  auto reader = std::make_shared<WebsocketWriter>(ws, Settings{}, true);
  reader->SetupDeadline();
  for (const char* want : {"first", "second"}) {
    auto r = IoPool::Wait(pool.StartOn(ws->get_executor(), ReadOne(reader)));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.size), want);
  }
  reader->Stop();
  CloseOn(*ws->next_layer().Get());
  // This must follow the close above: the server thread sits in its last read until then, and
  // waiting for it first would hang.
  served.get();
}

// Against Beast as the far end: pings are answered while messages flow, and the far end's close
// is answered, ends the reads with its code and reason, and completes the far end's close.
TEST(WebsocketReaderTest, PingsAreAnsweredAndTheFarEndsCloseIsCompleted) {
  IoPool pool;
  auto pair = pool.Run(MakeWsPair(pool.Io()));
  auto reader = std::make_shared<WebsocketWriter>(pair.server, Settings{}, false);
  reader->SetupDeadline();
  // Atomic because the callback runs on a pool thread while the test thread reads the count.
  std::atomic<int> pongs{0};
  pair.client->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong && payload == "are you there") ++pongs;
  });
  auto far = pool.StartOn(pair.client->get_executor(), [](WebSocketPtr ws) -> asio::awaitable<error_code> {
    ws->binary(true);
    for (int i = 0; i < 3; ++i) {
      co_await ws->async_ping("are you there", use_awaitable);
      // The messages have 0, 40000 and 80000 bytes, so an empty one is covered too.
      co_await ws->async_write(asio::buffer(std::string(i * 40000, 'm')), use_awaitable);
    }
    // The pongs are seen by this read, ahead of the message that follows them.
    boost::beast::flat_buffer buf;
    co_await ws->async_read(buf, use_awaitable);
    auto [ec] = co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "done here"), asio::as_tuple(use_awaitable));
    co_return ec;
  }(pair.client));
  for (int i = 0; i < 3; ++i) {
    auto r = IoPool::Wait(pool.StartOn(pair.server->get_executor(), ReadOne(reader)));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.size, static_cast<std::size_t>(i * 40000));
  }
  // The far end is waiting in its single read and starts its close only after a message arrives;
  // without this one both ends would wait.
  reader->WriteDetached(BinaryMessage, FrameBuffer(3));
  auto end = IoPool::Wait(pool.StartOn(pair.server->get_executor(), ReadOne(reader)));
  EXPECT_EQ(end.err.Code(), websocket::error::closed);
  EXPECT_EQ(end.err.Text(), "websocket: close 4001: done here");
  EXPECT_EQ(reader->PeerCloseCode(), 4001u);
  // Beast's close completes without an error only once the answering close frame has come in.
  // Waiting for it also means the far end's read is over before the pongs are counted.
  EXPECT_FALSE(IoPool::Wait(std::move(far)));
  EXPECT_EQ(pair.client->reason().code, 4001);  // our answer echoes the code
  EXPECT_EQ(pongs.load(), 3);
  reader->Stop();
  CloseOn(*pair.client->next_layer().Get());
}

// A far end that breaks the protocol gets a close frame with code 1002 and the connection ends.
TEST(WebsocketReaderTest, AViolationIsAnsweredWithAProtocolErrorClose) {
  IoPool pool;
  auto pair = pool.Run(MakeWsPair(pool.Io()));
  auto reader = std::make_shared<WebsocketWriter>(pair.server, Settings{}, false);
  reader->SetupDeadline();
  // Unmasked, from the dialling end.
  const std::string bad = Frame(kOpBinary, "x", false);
  auto far = pool.StartOn(pair.client->get_executor(), [](WebSocketPtr ws, std::string bad) -> asio::awaitable<std::string> {
    // Written to the stream below the websocket, since Beast would mask the frame itself.
    co_await asio::async_write(*ws->next_layer(), asio::buffer(bad), use_awaitable);
    std::string got(64, '\0');
    // Asks for 64 bytes, more than the answer has, so the read ends when the connection does. The
    // tuple form keeps the bytes received before that end instead of throwing.
    auto [ec, n] = co_await asio::async_read(*ws->next_layer(), asio::buffer(got), asio::as_tuple(use_awaitable));
    got.resize(n);
    co_return got;
  }(pair.client, bad));
  auto r = IoPool::Wait(pool.StartOn(pair.server->get_executor(), ReadOne(reader)));
  EXPECT_EQ(r.err.Code(), websocket::error::bad_unmasked_frame);
  // 0x03ea is 1002. Comparing the whole string also shows that the close frame is unmasked, has no
  // reason text, and is all that was sent.
  EXPECT_EQ(IoPool::Wait(std::move(far)), Frame(kOpClose, "\x03\xea", false));
  reader->Stop();
  CloseOn(*pair.client->next_layer().Get());
}

}  // namespace
}  // namespace zephlin::mux
