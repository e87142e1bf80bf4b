#pragma once
// Error values of zephlin: fixed English texts that can wrap a cause ("context: cause").

#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace zephlin {

// An error value; a default-constructed Error means "no error". Cheap to copy, immutable,
// safe to share between threads. Identity matters: Is() compares the nodes of the chain, so
// sentinels made once (errors::Eof() and friends) can be recognised through any wrapping.
class Error {
 public:
  Error() = default;

  // A new error with a fixed text.
  static Error New(std::string_view text);
  // An error that carries an I/O error code; its text is the code's message unless given.
  static Error FromCode(boost::system::error_code ec);
  static Error FromCode(boost::system::error_code ec, std::string_view text);

  // Wraps this error: the text becomes "context: <this text>", and Is() still finds this
  // error (and its causes) in the chain. Wrapping "no error" gives "no error".
  Error Wrap(std::string_view context) const;

  explicit operator bool() const { return node_ != nullptr; }
  // The full text ("" for no error).
  const std::string& Text() const;
  // True when target is this error or any error it wraps.
  bool Is(const Error& target) const;
  // The first I/O error code in the chain, or a default (success) code.
  boost::system::error_code Code() const;
  // The wrapped cause, or no error.
  Error Cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    boost::system::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

namespace errors {
// The end-of-stream value: the clean close reason of a stream, sent on the wire as "EOF".
const Error& Eof();
// The websocket client's refused-upgrade error, "websocket: bad handshake".
const Error& BadHandshake();
// "io: read/write on closed pipe".
const Error& ClosedPipe();
}  // namespace errors

// Converts an I/O completion code to an Error: end of stream maps to errors::Eof(), success
// to no error, anything else to an error carrying the code.
Error ToError(boost::system::error_code ec);

}  // namespace zephlin
