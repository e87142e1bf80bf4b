#include "mux/read_buffer.hpp"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/mux_fixture.hpp"

namespace zephlin::mux {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class ReadBufferTest : public ::testing::Test {
 protected:
  IoPool pool_{2};
  std::shared_ptr<ReadBuffer> rb_ = std::make_shared<ReadBuffer>(asio::make_strand(pool_.Io()));

  struct ReadResult {
    error_code ec;
    std::string data;
  };
  std::future<ReadResult> StartRead(std::size_t n) {
    return pool_.Start([](std::shared_ptr<ReadBuffer> rb, std::size_t n) -> asio::awaitable<ReadResult> {
      std::string buf(n, '\0');
      auto token = asio::as_tuple(use_awaitable);
      auto [ec, got] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
          [&](auto h) { rb->Read(asio::buffer(buf), IoHandler(std::move(h))); }, token);
      buf.resize(got);
      co_return ReadResult{ec, buf};
    }(rb_, n));
  }
  ReadResult Read(std::size_t n) { return IoPool::Wait(StartRead(n)); }
  std::future<error_code> StartWaitReadable() {
    return pool_.Start([](std::shared_ptr<ReadBuffer> rb) -> asio::awaitable<error_code> {
      auto token = asio::as_tuple(use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
          [&](auto h) { rb->WaitReadable(IoHandler(std::move(h))); }, token);
      EXPECT_EQ(n, 0u) << "a readiness wait moves no bytes";
      co_return ec;
    }(rb_));
  }
  bool Offer(const std::string& s) {
    bool mustWait = false;
    EXPECT_FALSE(rb_->Offer(s.data(), s.size(), mustWait));
    return mustWait;
  }
  std::future<Error> StartDrainWait() {
    return pool_.Start([](std::shared_ptr<ReadBuffer> rb) -> asio::awaitable<Error> {
      co_return co_await rb->WaitDrained(use_awaitable);
    }(rb_));
  }
};

TEST_F(ReadBufferTest, MarkDecidesWhetherTheOfferWaits) {
  struct Case {
    std::size_t size;
    bool waits;
  };
  for (auto c : {Case{kFlowControlMark - 1, false}, Case{kFlowControlMark, true},
                 Case{2 * kFlowControlMark, true}}) {
    rb_ = std::make_shared<ReadBuffer>(asio::make_strand(pool_.Io()));
    EXPECT_EQ(Offer(std::string(c.size, 'x')), c.waits) << c.size;
    EXPECT_EQ(rb_->Unread(), c.size) << "the whole payload is copied";
  }
}

TEST_F(ReadBufferTest, WaitingOfferResumesOnlyBelowTheMark) {
  ASSERT_TRUE(Offer(std::string(2 * kFlowControlMark, 'x')));
  auto drained = StartDrainWait();
  // Reading down to exactly the mark is not enough.
  std::size_t left = 2 * kFlowControlMark;
  while (left > kFlowControlMark) {
    auto r = Read(std::min<std::size_t>(left - kFlowControlMark, 256 * 1024));
    ASSERT_FALSE(r.ec);
    left -= r.data.size();
  }
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(Read(1).data.size(), 1u);
  EXPECT_FALSE(IoPool::Wait(std::move(drained)));
}

TEST_F(ReadBufferTest, CloseDeliversBufferedBytesFirstAndKeepsTheFirstReason) {
  Offer("0123456789");
  rb_->Close(zephlin::errors::Eof());
  rb_->Close(Error::New("later"));
  EXPECT_EQ(Read(4).data, "0123");
  EXPECT_EQ(Read(100).data, "456789");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Read(10).ec, asio::error::eof);
  EXPECT_TRUE(rb_->Reason().Is(zephlin::errors::Eof()));
  // An offer on a closed buffer returns the reason and takes nothing.
  bool mustWait = false;
  EXPECT_TRUE(rb_->Offer("x", 1, mustWait).Is(zephlin::errors::Eof()));
  EXPECT_EQ(rb_->Unread(), 0u);
}

// A read filled through a wake batch runs when the batch is resumed, with its bytes even when
// the buffer closed in between; a batch that goes away resumes what it still holds.
TEST_F(ReadBufferTest, ReadFilledThroughABatchKeepsItsBytesAcrossAClose) {
  auto first = StartRead(10);
  ASSERT_TRUE(Eventually([&] { return rb_->HasWaitingRead(); }));
  WakeBatch wakes;
  bool mustWait = false;
  ASSERT_FALSE(rb_->Offer("hello", 5, mustWait, &wakes));
  EXPECT_EQ(wakes.Size(), 1u);
  rb_->Close(zephlin::errors::Eof());
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "resumed before the batch";
  wakes.Flush();
  auto r = IoPool::Wait(std::move(first));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.data, "hello");
  EXPECT_EQ(Read(10).ec, asio::error::eof);

  rb_ = std::make_shared<ReadBuffer>(asio::make_strand(pool_.Io()));
  auto second = StartRead(10);
  ASSERT_TRUE(Eventually([&] { return rb_->HasWaitingRead(); }));
  {
    WakeBatch held;
    ASSERT_FALSE(rb_->Offer("again", 5, mustWait, &held));
  }
  EXPECT_EQ(IoPool::Wait(std::move(second)).data, "again");
}

TEST_F(ReadBufferTest, CloseWhileTheOfferWaitsReturnsTheReason) {
  ASSERT_TRUE(Offer(std::string(kFlowControlMark, 'x')));
  auto drained = StartDrainWait();
  auto reason = Error::New("reader gone");
  rb_->Close(reason);
  EXPECT_EQ(IoPool::Wait(std::move(drained)), reason);
  EXPECT_EQ(Read(10).data.size(), 10u) << "copied bytes stay readable";
}

TEST_F(ReadBufferTest, WaitingReadGetsDataCloseOrDeadline) {
  // Data: the waiting read is filled straight from the offer, the rest stays buffered.
  auto r1 = StartRead(3);
  EXPECT_EQ(r1.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  Offer("abcdef");
  EXPECT_EQ(IoPool::Wait(std::move(r1)).data, "abc");
  EXPECT_EQ(Read(10).data, "def");

  // Deadline: a waiting read ends at the deadline, not before.
  auto start = Clock::now();
  rb_->SetDeadline(start + std::chrono::milliseconds(100));
  auto r2 = Read(10);
  EXPECT_EQ(r2.ec, StreamErrc::deadline_exceeded);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(Read(10).ec, StreamErrc::deadline_exceeded) << "until the deadline moves";

  // A past deadline does not hide buffered bytes.
  Offer("late");
  EXPECT_EQ(Read(10).data, "late");

  // A deadline set while a read waits applies to it; removing it leaves the read waiting.
  rb_->SetDeadline(Deadline{});
  auto r3 = StartRead(10);
  EXPECT_EQ(r3.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  rb_->SetDeadline(Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(IoPool::Wait(std::move(r3)).ec, StreamErrc::deadline_exceeded);

  // Close wakes a waiting read with the reason's code.
  rb_->SetDeadline(Deadline{});
  auto r4 = StartRead(10);
  rb_->Close(Error::New("dial tcp: refused"));
  EXPECT_EQ(IoPool::Wait(std::move(r4)).ec, StreamErrc::closed_with_reason);
  EXPECT_EQ(rb_->Reason().Text(), "dial tcp: refused");
}

// The readiness wait a copy loop uses so as to hold no buffer while idle: it waits like a read,
// takes nothing, and the read after it finds everything.
TEST_F(ReadBufferTest, ReadinessWaitEndsLikeAReadAndTakesNothing) {
  auto w1 = StartWaitReadable();
  EXPECT_EQ(w1.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  Offer("abcdef");
  EXPECT_FALSE(IoPool::Wait(std::move(w1)));
  EXPECT_EQ(rb_->Unread(), 6u);
  EXPECT_FALSE(IoPool::Wait(StartWaitReadable())) << "bytes buffered: at once";
  EXPECT_EQ(Read(10).data, "abcdef");

  rb_->SetDeadline(Clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(IoPool::Wait(StartWaitReadable()), StreamErrc::deadline_exceeded);
  rb_->SetDeadline(Deadline{});

  auto w2 = StartWaitReadable();
  EXPECT_EQ(w2.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  rb_->Close(zephlin::errors::Eof());
  EXPECT_EQ(IoPool::Wait(std::move(w2)), asio::error::eof);
  EXPECT_EQ(Read(10).ec, asio::error::eof);
}

// A lazy read takes its buffer from the source only when there are bytes for it, and then gets
// them as a waiting read would.
TEST_F(ReadBufferTest, LazyReadTakesItsBufferOnlyForBytes) {
  struct Slot {
    std::string buf;
    int taken = 0;
  };
  auto source = [](void* ctx) {
    auto* s = static_cast<Slot*>(ctx);
    ++s->taken;
    s->buf.assign(4, '\0');
    return asio::buffer(s->buf);
  };
  auto lazyRead = [&](Slot& slot) {
    return pool_.Start([](std::shared_ptr<ReadBuffer> rb, ReadBuffer::BufferSource src,
                         Slot* slot) -> asio::awaitable<ReadResult> {
      auto token = asio::as_tuple(use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
          [&](auto h) { rb->ReadLazy(src, slot, IoHandler(std::move(h))); }, token);
      co_return ReadResult{ec, slot->buf.substr(0, n)};
    }(rb_, source, &slot));
  };

  Slot waiting;
  auto r1 = lazyRead(waiting);
  EXPECT_EQ(r1.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(waiting.taken, 0) << "no buffer while it waits";
  Offer("abcdef");
  auto got = IoPool::Wait(std::move(r1));
  EXPECT_EQ(got.data, "abcd");
  EXPECT_EQ(waiting.taken, 1);

  Slot buffered;
  EXPECT_EQ(IoPool::Wait(lazyRead(buffered)).data, "ef") << "bytes already there";
  EXPECT_EQ(buffered.taken, 1);

  Slot closed;
  auto r3 = lazyRead(closed);
  EXPECT_EQ(r3.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  rb_->Close(zephlin::errors::Eof());
  EXPECT_EQ(IoPool::Wait(std::move(r3)).ec, asio::error::eof);
  EXPECT_EQ(closed.taken, 0) << "a close needs no buffer";
}

// asio::ssl::stream runs a finished operation's handler through an empty read of its lower
// layer; it must complete at once, data or not.
TEST_F(ReadBufferTest, EmptyReadCompletesAtOnce) {
  auto r = Read(0);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.data, "");
  Offer("kept");
  EXPECT_FALSE(Read(0).ec);
  EXPECT_EQ(Read(10).data, "kept");
}

TEST_F(ReadBufferTest, CancelledReadLosesNothing) {
  auto cancelled = pool_.Start([](std::shared_ptr<ReadBuffer> rb) -> asio::awaitable<bool> {
    char buf[8];
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto token = asio::as_tuple(use_awaitable);
    auto read = asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [&](auto h) { rb->Read(asio::buffer(buf), IoHandler(std::move(h))); }, token);
    auto v = co_await (std::move(read) || t.async_wait(use_awaitable));
    co_return v.index() == 1;
  }(rb_));
  EXPECT_TRUE(IoPool::Wait(std::move(cancelled)));
  Offer("kept");
  EXPECT_EQ(Read(10).data, "kept");
}

// Appends and takes of every size around the chunk boundaries, against a plain string: the bytes
// come out in order, none lost or doubled, and a drained queue starts over cleanly.
TEST(ChunkQueueTest, KeepsBytesInOrderAcrossChunkBoundaries) {
  ChunkQueue q;
  std::string model;
  std::mt19937 gen(7);
  auto fill = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    q.Append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    model += s;
  };
  auto take = [&](std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = q.Take(reinterpret_cast<unsigned char*>(out.data()), n);
    ASSERT_EQ(got, std::min(n, model.size()));
    ASSERT_EQ(out.substr(0, got), model.substr(0, got));
    model.erase(0, got);
    ASSERT_EQ(q.Size(), model.size());
  };
  const std::size_t chunk = 16 * 1024 - sizeof(void*);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n : {std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, std::size_t{32768}, std::size_t{0}}) {
      fill(n);
      take(n / 3 + 1);
    }
    for (int i = 0; i < 200; ++i) {
      fill(gen() % (3 * chunk));
      take(gen() % (3 * chunk));
    }
    take(model.size() + 10);
    EXPECT_EQ(q.Size(), 0u);
  }
  fill(100);  // the destructor gives back what is left
}

TEST(CodeForReasonTest, MapsReasonsToCompletionCodes) {
  EXPECT_EQ(CodeForReason(zephlin::errors::Eof()), asio::error::eof);
  EXPECT_EQ(CodeForReason(zephlin::errors::ClosedPipe()), StreamErrc::closed_pipe);
  EXPECT_EQ(CodeForReason(Error::New("EOF")), StreamErrc::closed_with_reason)
      << "only the end-of-stream value itself is a clean end";
}

}  // namespace
}  // namespace zephlin::mux
