#include "mux/websocket_writer.hpp"

#include <atomic>
#include <list>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mux/tunnel_stream.hpp"
#include "support/mux_fixture.hpp"

namespace zephlin::mux {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// One message: bytes the writer owns, then bytes it borrows, as a data frame's header and
// payload are queued.
struct Shape {
  std::size_t owned;
  std::vector<std::size_t> borrowed;
  bool text = false;
};

// Sizes around the frame header's three length forms, payloads split in many large pieces
// (more than one write's gather list holds), one message beyond a batch's byte limit and many
// small ones that batch together.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes = {
      {0, {}},      {1, {}},          {125, {}},           {126, {}},     {0, {65535}},
      {3, {65533}}, {10, {70000}},    {20, std::vector<std::size_t>(12, 5000)},
      {2, {100, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 300}},
      {7, {}, true}, {300000, {}},     {0, {0}},
  };
  for (int i = 0; i < 300; ++i) shapes.push_back({static_cast<std::size_t>(i % 50), {60}});
  return shapes;
}

// The writing end (the dialling end masks its frames, the accepting end does not) queues
// every message at once while the reading end sends pings, which the writing end's reads
// answer with pongs on the same connection: each message must arrive whole and in order.
class WebsocketWriterTest : public ::testing::TestWithParam<bool> {};

TEST_P(WebsocketWriterTest, MessagesQueuedTogetherArriveWholeAndInOrderBesidePongs) {
  IoPool pool;
  const bool dialler = GetParam();
  auto pair = pool.Run(MakeWsPair(pool.Io()));
  auto writerWs = dialler ? pair.client : pair.server;
  auto readerWs = dialler ? pair.server : pair.client;
  // Small socket buffers: the writes of large batches go out in many short pieces, and the pongs
  // come due in between.
  auto socketOf = [](const WebSocketPtr& ws) -> tcp::socket& {
    auto& stream = static_cast<TunnelStream&>(*ws->next_layer());
    return static_cast<TcpStream&>(*stream.Inner()).Socket();
  };
  socketOf(writerWs).set_option(asio::socket_base::send_buffer_size(32768));
  socketOf(readerWs).set_option(asio::socket_base::receive_buffer_size(32768));
  auto writer = std::make_shared<WebsocketWriter>(writerWs, Settings{}, dialler);
  writer->SetupDeadline();

  const auto shapes = Shapes();
  std::vector<std::string> expected;
  std::list<std::string> borrowed;  // stays put until every write completed
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // A text message must be UTF-8.
    std::string whole = shapes[i].text ? std::string(shapes[i].owned, 't') : RandomBytes(shapes[i].owned, static_cast<unsigned>(i));
    for (std::size_t j = 0; j < shapes[i].borrowed.size(); ++j) {
      whole += borrowed.emplace_back(RandomBytes(shapes[i].borrowed[j], static_cast<unsigned>(1000 * i + j)));
    }
    expected.push_back(std::move(whole));
  }

  // The writing end reads all along, as a session does: that is where pongs are sent.
  auto writerReads = pool.StartOn(writerWs->get_executor(), [](std::shared_ptr<WebsocketWriter> w) -> asio::awaitable<bool> {
    for (;;) {
      auto r = co_await w->NextReader();
      if (r.err) co_return true;
    }
  }(writer));

  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  asio::post(writerWs->get_executor(), [&] {
    auto it = borrowed.begin();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      FrameBuffer owned(shapes[i].owned);
      if (shapes[i].owned > 0) std::memcpy(owned.data(), expected[i].data(), shapes[i].owned);
      auto done = WebsocketWriter::WriteHandler([&](error_code ec) {
        if (ec) ++failed;
        ++completed;
      });
      if (shapes[i].text) {
        writer->Write(TextMessage, Deadline{}, std::move(owned), std::move(done));
        continue;
      }
      ConstBuffers tail;
      for (std::size_t j = 0; j < shapes[i].borrowed.size(); ++j, ++it) tail.bufs[tail.count++] = asio::buffer(*it);
      writer->WriteGathered(std::move(owned), tail, std::move(done));
    }
  });

  struct Got {
    std::vector<std::string> messages;
    std::vector<bool> binary;
    error_code ec;
  };
  auto got = IoPool::Wait(pool.StartOn(readerWs->get_executor(), [](WebSocketPtr ws, std::size_t n) -> asio::awaitable<Got> {
    Got g;
    bool reading = true;
    auto pinger = [&]() -> asio::awaitable<void> {
      while (reading) {
        auto [ec] = co_await ws->async_ping({}, asio::as_tuple(use_awaitable));
        if (ec) co_return;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      while (g.messages.size() < n) {
        auto [ec, size] = co_await ws->async_read(buf, asio::as_tuple(use_awaitable));
        if (ec) {
          g.ec = ec;
          break;
        }
        g.messages.push_back(boost::beast::buffers_to_string(buf.data()));
        g.binary.push_back(ws->got_binary());
        buf.consume(buf.size());
      }
      reading = false;
    };
    co_await (reader() && pinger());
    co_return g;
  }(readerWs, expected.size())));

  ASSERT_FALSE(got.ec) << got.ec.message();
  ASSERT_EQ(got.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.messages[i].size(), expected[i].size()) << "message " << i;
    EXPECT_TRUE(got.messages[i] == expected[i]) << "message " << i << " differs";
    EXPECT_EQ(got.binary[i], !shapes[i].text) << "message " << i;
  }
  EXPECT_TRUE(Eventually([&] { return completed == static_cast<int>(shapes.size()); }));
  EXPECT_EQ(failed, 0);

  writer->Stop();
  CloseOn(*writerWs->next_layer().Get());
  CloseOn(*readerWs->next_layer().Get());
  EXPECT_EQ(writerReads.wait_for(kMaxWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(BothEnds, WebsocketWriterTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "DiallingEnd" : "AcceptingEnd"; });

// Once the close frame is out, data messages still queued behind it fail instead of following it.
TEST(WebsocketWriterCloseTest, NothingFollowsTheCloseFrame) {
  IoPool pool;
  auto pair = pool.Run(MakeWsPair(pool.Io()));
  auto writer = std::make_shared<WebsocketWriter>(pair.client, Settings{}, true);
  writer->SetupDeadline();
  std::promise<error_code> closeDone, dataDone;
  asio::post(pair.client->get_executor(), [&] {
    writer->Write(CloseMessage, Deadline{}, ClosePayload(1000, "bye"),
                  WebsocketWriter::WriteHandler([&](error_code ec) { closeDone.set_value(ec); }));
    writer->Write(BinaryMessage, Deadline{}, FrameBuffer(10),
                  WebsocketWriter::WriteHandler([&](error_code ec) { dataDone.set_value(ec); }));
  });
  // The peer answers the close; then the writer's end sees it.
  auto peer = IoPool::Wait(pool.StartOn(pair.server->get_executor(), [](WebSocketPtr ws) -> asio::awaitable<error_code> {
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(use_awaitable));
    co_return ec;
  }(pair.server)));
  EXPECT_EQ(peer, websocket::error::closed);
  auto reads = IoPool::Wait(pool.StartOn(pair.client->get_executor(), [](std::shared_ptr<WebsocketWriter> w) -> asio::awaitable<bool> {
    auto r = co_await w->NextReader();
    co_return static_cast<bool>(r.err);
  }(writer)));
  EXPECT_TRUE(reads);
  auto closeFut = closeDone.get_future();
  auto dataFut = dataDone.get_future();
  ASSERT_EQ(closeFut.wait_for(kMaxWait), std::future_status::ready);
  ASSERT_EQ(dataFut.wait_for(kMaxWait), std::future_status::ready);
  EXPECT_FALSE(closeFut.get());
  EXPECT_EQ(dataFut.get(), asio::error::operation_aborted);
  writer->Stop();
  CloseOn(*pair.client->next_layer().Get());
  CloseOn(*pair.server->next_layer().Get());
}

}  // namespace
}  // namespace zephlin::mux
