#include "http_server/request.hpp"

#include "http_server/http_connection.hpp"
#include "http_server/texts.hpp"

namespace zephlin::http_server {

std::string Request::Host() const { return FirstValue(head, texts::kHostHeader); }

std::string Request::RequestURI() const {
  std::string s = rawPath.empty() ? "/" : rawPath;
  if (hasQuery) {
    s += '?';
    s += rawQuery;
  }
  return s;
}

bool Request::HasBody() const {
  if (head.count(http::field::transfer_encoding) > 0) return true;
  auto len = ContentLength();
  return len && *len > 0;
}

std::optional<std::uint64_t> Request::ContentLength() const {
  if (head.count(http::field::transfer_encoding) > 0) return std::nullopt;
  auto it = head.find(http::field::content_length);
  if (it == head.end()) return std::uint64_t{0};
  std::uint64_t v = 0;
  // There is no overflow or digit check here: it relies on CheckContentLength having let through
  // at most 19 digits.
  for (char c : it->value()) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool Request::BodyMalformed() const { return conn_ && conn_->BodyMalformed(); }

ClientWatch Request::WatchClient() { return ClientWatch(conn_); }

ClientWatch::ClientWatch(HttpConnection* conn) : conn_(conn) {
  if (conn_) conn_->StartClientWatch();
}

ClientWatch::~ClientWatch() {
  if (conn_) conn_->StopClientWatch();
}

bool ClientWatch::Gone() const { return conn_ && conn_->ClientGone(); }

asio::awaitable<std::pair<std::size_t, Error>> Request::ReadBody(asio::mutable_buffer buf) {
  if (!conn_) co_return std::pair<std::size_t, Error>{0, Error::New(texts::kInvalidReadOnClosedBody)};
  auto result = co_await conn_->ReadBody(buf);
  // Bytes are counted even if an error comes with them.
  bodyBytesRead_ += result.first;
  co_return result;
}

}  // namespace zephlin::http_server
