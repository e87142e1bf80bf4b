#include "mux/message.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zephlin::mux {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s += static_cast<char>(v);
  return s;
}

// The wire bytes as an owned text (a decoded frame refers to the bytes it was read from).
std::string Wire(std::int64_t id, std::int64_t connID, std::int64_t kind, std::string_view payload) {
  return std::string(Message::Encode(id, connID, kind, payload).View());
}

std::pair<Message, Error> Decode(std::string_view s) {
  return Message::NewServerMessage(s.data(), s.size());
}

TEST(MessageTest, EncodesTheWireExamples) {
  struct Case {
    const char* name;
    std::int64_t id, connID, kind;
    std::string payload;
    std::string wantHeader;
  };
  const std::vector<Case> cases = {
      {"connect", 5, 2, CONNECT, "tcp/127.0.0.1:3000", "0a 04 04 b0 ea 01"},
      {"error EOF", 7, 2, ERROR, "EOF", "0e 04 06"},
      {"empty data", 8, 2, DATA, "", "10 04 02 b0 ea 01"},
      {"addclient", 9, 0, ADDCLIENT, "abc/5", "12 00 08"},
  };
  for (const auto& c : cases) {
    auto wire = Message::Encode(c.id, c.connID, c.kind, c.payload);
    std::string want = c.wantHeader + (c.payload.empty() ? "" : " " + Hex(c.payload));
    EXPECT_EQ(Hex(wire.View()), want) << c.name;
  }
  // A 10-byte DATA payload with small ids makes a 16-byte frame.
  EXPECT_EQ(Message::Encode(8, 2, DATA, "0123456789").size(), 16u);
}

TEST(MessageTest, BuiltFramesCarryPayloadBehindHeader) {
  auto c = Message::NewConnect(2, "tcp", "127.0.0.1:3000");
  auto [d, err] = Decode(c.Bytes());
  ASSERT_FALSE(err);
  EXPECT_EQ(d.id, c.id);
  EXPECT_EQ(d.connID, 2);
  EXPECT_EQ(d.proto, "tcp");
  EXPECT_EQ(d.address, "127.0.0.1:3000");
  EXPECT_EQ(d.ControlBytes(), "tcp/127.0.0.1:3000");

  ConstBuffers parts;
  std::string a = "hello ", b = "world";
  parts.bufs[parts.count++] = asio::buffer(a);
  parts.bufs[parts.count++] = asio::buffer(b);
  auto data = Message::NewData(3, parts);
  EXPECT_EQ(data.Payload(), "hello world");
  auto [dd, derr] = Decode(data.Bytes());
  ASSERT_FALSE(derr);
  EXPECT_EQ(dd.Body(), "hello world");

  auto e = Message::NewError(3, Error::New("boom"));
  EXPECT_EQ(e.Payload(), "boom");
  EXPECT_EQ(e.Err().Text(), "boom");
  // Ids come from one counter: each frame built takes the next value.
  auto x = Message::NewData(1, std::string_view());
  auto y = Message::NewData(1, std::string_view());
  EXPECT_EQ(y.id, x.id + 1);
}

TEST(MessageTest, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    std::string wire;
    const char* wantErr;
  };
  const std::vector<Case> cases = {
      {"empty message", "", "EOF"},
      {"ends after id and connID", Bytes({0x10, 0x04}), "EOF"},
      {"ends inside a varint", Bytes({0x10, 0x84}), "unexpected EOF"},
      {"DATA without its extra varint", Bytes({0x10, 0x04, 0x02}), "EOF"},
      {"DATA with a cut extra varint", Bytes({0x10, 0x04, 0x02, 0xb0}), "unexpected EOF"},
      {"eleven-byte varint",
       Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "binary: varint overflows a 64-bit integer"},
      {"tenth byte above 1",
       Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0}),
       "binary: varint overflows a 64-bit integer"},
      {"connect without slash", Wire(1, 2, CONNECT, "tcp"),
       "failed to parse connect address"},
  };
  for (const auto& c : cases) {
    auto [m, err] = Decode(c.wire);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.wantErr) << c.name;
  }
  // The end-of-input error is the end-of-stream value itself.
  EXPECT_TRUE(Decode("").second.Is(errors::Eof()));
}

TEST(MessageTest, DecodesPayloadsThroughTheLimit) {
  {
    auto wire = Wire(1, 2, CONNECT, "udp/a/b");
    auto [m, err] = Decode(wire);
    ASSERT_FALSE(err);
    EXPECT_EQ(m.proto, "udp");
    EXPECT_EQ(m.address, "a/b");
  }
  {
    std::string payload = "tcp/" + std::string(126, 'x');  // 130 bytes
    auto wire = Wire(1, 2, CONNECT, payload);
    auto [m, err] = Decode(wire);
    ASSERT_FALSE(err);
    EXPECT_EQ(m.proto.size() + 1 + m.address.size(), 100u);
  }
  {
    // No extra varint on ADDCLIENT: the payload starts right after the kind.
    auto wire = Bytes({0x12, 0x00, 0x08}) + "abc/5";
    auto [m, err] = Decode(wire);
    ASSERT_FALSE(err);
    EXPECT_EQ(m.messageType, ADDCLIENT);
    EXPECT_EQ(m.address, "abc/5");
  }
  struct ErrCase {
    std::string payload;
    std::string wantText;
    bool eof;
  };
  const std::vector<ErrCase> errs = {
      {"EOF", "EOF", true},
      {"EOF ", "EOF ", false},
      {"eof", "eof", false},
      {std::string(150, 'e'), std::string(100, 'e'), false},
  };
  for (const auto& c : errs) {
    auto wire = Wire(1, 2, ERROR, c.payload);
    auto [m, err] = Decode(wire);
    ASSERT_FALSE(err);
    auto e = m.Err();
    EXPECT_EQ(e.Text(), c.wantText);
    EXPECT_EQ(e.Is(errors::Eof()), c.eof) << c.payload;
    EXPECT_EQ(m.Err(), e) << "cached";
  }
}

TEST(MessageTest, RoundTripsSixtyFourBitExtremes) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (auto [id, conn] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {max, min}, {min, max}, {-1, -2}, {0, 0}, {63, -64}, {64, -65}}) {
    auto wire = Message::Encode(id, conn, DATA, "p");
    auto [m, err] = Decode(wire.View());
    ASSERT_FALSE(err);
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.connID, conn);
    EXPECT_EQ(m.Body(), "p");
  }
  EXPECT_EQ(Message::Encode(max, min, DATA, "").size(), 10u + 10u + 1u + 3u);
}

TEST(MessageTest, UnknownKindDecodesHeaderOnly) {
  auto wire = Wire(11, 3, 6, "whatever");
  auto [m, err] = Decode(wire);
  ASSERT_FALSE(err);
  EXPECT_EQ(m.messageType, 6);
  EXPECT_EQ(m.Body(), "whatever") << "payload left unread";
  EXPECT_EQ(m.String(), "11 UNKNOWN[3]: 6");
}

// The credit frame: no extra varint, its payload one varint; a payload that is none grants 0.
TEST(MessageTest, CreditFramesCarryOneVarint) {
  auto built = Message::NewCredit(5, 524288);
  auto [m, err] = Decode(built.Bytes());
  ASSERT_FALSE(err);
  EXPECT_EQ(m.messageType, CREDIT);
  EXPECT_EQ(m.connID, 5);
  EXPECT_EQ(m.credit, 524288);
  EXPECT_EQ(built.Payload(), std::string_view("\x80\x80\x40", 3));
  EXPECT_EQ(m.String(), fmt::format("{} CREDIT       [5]: 524288", built.id));

  const std::pair<const char*, std::string> malformed[] = {
      {"empty payload", Wire(1, 5, CREDIT, "")},
      {"varint cut short", Wire(1, 5, CREDIT, "\x80")},
  };
  for (const auto& [name, wire] : malformed) {
    auto [bad, berr] = Decode(wire);
    EXPECT_FALSE(berr) << name << ": a bad credit payload ends nothing";
    EXPECT_EQ(bad.credit, 0) << name;
  }
}

TEST(MessageTest, DebugText) {
  std::vector<std::string> wires;
  wires.reserve(8);
  auto received = [&](std::int64_t kind, std::string payload) {
    wires.push_back(Wire(5, 2, kind, payload));
    return Decode(wires.back()).first;
  };
  struct Case {
    Message m;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({received(DATA, "xyz"), "5 DATA         [2]: buffered"});
  cases.push_back({received(CONNECT, "tcp/h:1"), "5 CONNECT      [2]: tcp/h:1"});
  cases.push_back({received(ERROR, "EOF"), "5 ERROR        [2]: EOF"});
  cases.push_back({received(ADDCLIENT, "abc/5"), "5 ADDCLIENT    [abc/5]"});
  cases.push_back({received(REMOVECLIENT, "abc/5"), "5 REMOVECLIENT [abc/5]"});
  for (auto& c : cases) EXPECT_EQ(c.m.String(), c.want);

  auto local = Message::NewData(2, std::string_view("hi"));
  EXPECT_EQ(local.String(), std::to_string(local.id) + " DATA         [2]: 2 bytes: hi");
}

}  // namespace
}  // namespace zephlin::mux
