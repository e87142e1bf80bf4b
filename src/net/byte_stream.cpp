/*
 * Gives StreamErrc codes their texts, turns completion codes into Error values, and supplies
 * default readiness and websocket teardown behaviour for streams.
 */
#include "net/byte_stream.hpp"

#include "net/completion.hpp"
#include "net/texts.hpp"

namespace zephlin {

namespace {
class StreamCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return texts::kStreamCategoryName; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::closed_with_reason: return std::string(texts::kStreamClosed);
      case StreamErrc::deadline_exceeded: return std::string(texts::kDeadlineExceeded);
      case StreamErrc::io_timeout: return texts::kIoTimeout;
      case StreamErrc::closed_pipe: return std::string(texts::kClosedPipe);
    }
    return std::string(texts::kUnknownStreamError);
  }
};
}  // namespace

const boost::system::error_category& StreamCategory() {
  // Categories like this one compare by address, so all codes must share this single object.
  static const StreamCategoryImpl cat;
  return cat;
}

Error ByteStream::ErrorFor(error_code ec) const {
  if (ec == StreamErrc::closed_with_reason) {
    // An empty reason falls through to ToError, so the failure is still reported with its code.
    if (auto r = CloseReason()) return r;
  }
  if (ec == StreamErrc::closed_pipe) return errors::ClosedPipe();
  return ToError(ec);
}

void ByteStream::DoWaitReadable(IoHandler handler) {
  // Posted, because the handler must not run inside the initiating call.
  Post(get_executor(), std::move(handler), error_code{}, std::size_t{0});
}

void teardown(boost::beast::role_type, StreamRef& s, error_code& ec) {
  s->Close();
  ec = {};
}

}  // namespace zephlin
