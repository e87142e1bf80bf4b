/*
 * Builds errors as immutable, shared nodes linked from context to cause. Wrapping adds a node in
 * front, and the lookups walk from there towards the root.
 */
#include "net/error.hpp"

#include <boost/asio/error.hpp>

#include "net/texts.hpp"

namespace zephlin {

namespace {
// Text() returns a reference, so "no error" needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string_view text) {
  return Error(std::make_shared<const Node>(Node{std::string(text), nullptr, {}}));
}

Error Error::FromCode(boost::system::error_code ec) { return FromCode(ec, ec.message()); }

Error Error::FromCode(boost::system::error_code ec, std::string_view text) {
  return Error(std::make_shared<const Node>(Node{std::string(text), nullptr, ec}));
}

Error Error::Wrap(std::string_view context) const {
  if (!node_) return {};
  std::string text;
  text.reserve(context.size() + 2 + node_->text.size());
  text.append(context).append(": ").append(node_->text);
  // The new node has no code of its own; Code() finds the cause's further down the chain. Wrapping
  // "EOF" with "read" gives "read: EOF".
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, {}}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (auto n = node_.get(); n; n = n->cause.get()) {
    // Compares node addresses, not texts: two New() calls with equal text don't match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

boost::system::error_code Error::Code() const {
  for (auto n = node_.get(); n; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

namespace errors {
const Error& Eof() {
  static const Error e = Error::New(texts::kEof);
  return e;
}
const Error& BadHandshake() {
  static const Error e = Error::New(texts::kBadHandshake);
  return e;
}
const Error& ClosedPipe() {
  static const Error e = Error::New(texts::kClosedPipe);
  return e;
}
}  // namespace errors

Error ToError(boost::system::error_code ec) {
  if (!ec) return {};
  // Must return the shared sentinel, since a fresh node would fail Is(errors::Eof()).
  if (ec == boost::asio::error::eof) return errors::Eof();
  return Error::FromCode(ec);
}

}  // namespace zephlin
