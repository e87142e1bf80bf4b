/*
 * Checks the rules an Error value keeps: an empty one is false, Wrap returns a new error with the
 * context in front of its cause, and Is searches an error and then its causes. Is goes by identity
 * rather than text, which is why the sentinels must be the same error at every use. The last test
 * covers ToError, which turns Asio completion codes into such errors, so callers can test for them
 * after any number of wraps.
 */
#include "net/error.hpp"

#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace zephlin {
namespace {

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  // Wrapping no error gives no error, so a caller can wrap a result before testing it and success
  // stays false.
  EXPECT_FALSE(none.Wrap("context"));
  EXPECT_FALSE(none.Cause());
  EXPECT_FALSE(none.Code());
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(errors::Eof()));
}

TEST(Error, WrapReadsContextColonBlankCause) {
  Error cause = Error::New("open /etc/token: no such file or directory");
  Error wrapped = cause.Wrap("unable to load file: /etc/token");
  EXPECT_EQ(wrapped.Text(), "unable to load file: /etc/token: open /etc/token: no such file or directory");
  EXPECT_EQ(wrapped.Wrap("failed to get 'token-from' value.").Text(),
            "failed to get 'token-from' value.: unable to load file: /etc/token: open /etc/token: no such file or "
            "directory");
  EXPECT_EQ(wrapped.Cause(), cause);
  EXPECT_EQ(cause.Text(), "open /etc/token: no such file or directory") << "wrapping leaves the cause unchanged";
}

TEST(Error, IsFindsEveryErrorOfTheChainAndOnlyThose) {
  Error handshake = errors::BadHandshake();
  Error chain = handshake.Wrap("dial").Wrap("connect").Wrap("client");
  EXPECT_TRUE(chain.Is(errors::BadHandshake()));
  EXPECT_TRUE(chain.Is(chain));
  EXPECT_TRUE(chain.Is(chain.Cause()));
  EXPECT_FALSE(chain.Is(errors::Eof()));
  EXPECT_FALSE(chain.Is(Error())) << "an error is not 'no error'";
  // Identity, not text: an error with the same words is a different error.
  Error lookalike = Error::New("websocket: bad handshake");
  EXPECT_FALSE(lookalike.Is(errors::BadHandshake()));
  EXPECT_FALSE(errors::BadHandshake().Is(chain)) << "a cause does not wrap its wrappers";
}

TEST(Error, SentinelsHaveTheirFixedTextsAndAreStable) {
  EXPECT_EQ(errors::Eof().Text(), "EOF");
  EXPECT_EQ(errors::BadHandshake().Text(), "websocket: bad handshake");
  EXPECT_EQ(errors::ClosedPipe().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(errors::Eof(), errors::Eof());
  // The sentinels are made once even when first used from many threads at the same time.
  std::vector<Error> seen(16);
  {
    // Each thread writes just its own slot, and the jthreads join when this block ends, so all 16
    // slots are filled before they are compared.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = errors::ClosedPipe(); });
  }
  for (const auto& e : seen) EXPECT_EQ(e, errors::ClosedPipe());
}

TEST(Error, CodesTravelThroughWrapping) {
  auto refused = make_error_code(boost::asio::error::connection_refused);
  // The wrapper is made from text alone; Code still yields the code of its cause.
  Error e = Error::FromCode(refused).Wrap("dial tcp 127.0.0.1:1");
  EXPECT_EQ(e.Code(), refused);
  EXPECT_EQ(e.Text(), "dial tcp 127.0.0.1:1: " + refused.message());
  EXPECT_EQ(Error::FromCode(refused, "connection refused").Text(), "connection refused");
  EXPECT_FALSE(Error::New("plain").Code());
}

TEST(ToError, MapsCompletionCodes) {
  EXPECT_FALSE(ToError({}));
  // End of stream becomes the sentinel itself, so Is still finds it below a wrap; a reset keeps
  // its own code instead.
  EXPECT_EQ(ToError(boost::asio::error::eof), errors::Eof());
  EXPECT_TRUE(ToError(boost::asio::error::eof).Wrap("read").Is(errors::Eof()));
  Error reset = ToError(boost::asio::error::connection_reset);
  EXPECT_TRUE(reset);
  EXPECT_EQ(reset.Code(), make_error_code(boost::asio::error::connection_reset));
  EXPECT_FALSE(reset.Is(errors::Eof()));
}

}  // namespace
}  // namespace zephlin
