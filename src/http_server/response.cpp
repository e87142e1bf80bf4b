/*
 * Builds a response in one of two ways: WriteHeader and Write collect a status and body in memory,
 * while StartStream, WriteStream and EndStream send pieces through the connection. The flags keep
 * the two apart, so Write does nothing once streaming or hijacked. A held head travels with the
 * first body bytes, or at the latest with EndStream.
 */
#include "http_server/response.hpp"

#include <vector>

#include <fmt/format.h>

#include "http_server/http_connection.hpp"
#include "http_server/texts.hpp"

namespace zephlin::http_server {

void Response::WriteHeader(unsigned status) {
  // The first status stays; later calls are ignored.
  if (status_ != 0 || hijacked_) return;
  status_ = status;
}

void Response::Write(std::string_view data) {
  if (hijacked_ || streaming_) return;
  // Writing without a status settles it as 200, so a later WriteHeader has no effect.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

Error Response::Hijack(std::shared_ptr<ByteStream>& stream, std::string& buffered) {
  if (!conn_) return Error::New(texts::kConnectionHijacked);
  return conn_->Hijack(*this, stream, buffered);
}

asio::awaitable<Error> Response::StartStream(unsigned status, std::optional<std::uint64_t> length,
                                             bool holdHead) {
  if (!conn_ || hijacked_) co_return Error::New(texts::kConnectionHijacked);
  if (streaming_) co_return Error::New(texts::kResponseAlreadyStarted);
  co_return co_await conn_->StartStream(*this, status, length, holdHead);
}

asio::awaitable<Error> Response::WriteStream(asio::const_buffer data) {
  if (!streaming_ || streamEnded_ || aborted_) co_return Error::New(texts::kResponseNotStreaming);
  // Empty data must not become a chunk, since a chunk of size 0 ends the body; such a call just
  // sends the held head.
  if (noBody_ || data.size() == 0) co_return co_await SendHeldHead();
  if (remaining_) {
    // With 10 bytes remaining, a piece of 12 is refused whole and none of it is sent.
    if (data.size() > *remaining_) {
      aborted_ = true;
      conn_->CloseAfterResponse();
      co_return Error::New(texts::kWroteMoreThanLength);
    }
    *remaining_ -= data.size();
  }
  std::vector<asio::const_buffer> bufs;
  const std::string head = std::move(heldHead_);
  // A moved-from string has no guaranteed content, so it is cleared to keep the head from being
  // sent twice.
  heldHead_.clear();
  if (!head.empty()) bufs.push_back(asio::buffer(head));
  // Declared outside the branch because the buffer list points into it until WriteRaw finishes. A
  // piece of 255 bytes goes out as "ff", CRLF, the data, CRLF.
  std::string sizeLine;
  if (chunked_) {
    sizeLine = fmt::format("{:x}\r\n", data.size());
    bufs.push_back(asio::buffer(sizeLine));
  }
  bufs.push_back(data);
  if (chunked_) bufs.push_back(asio::const_buffer("\r\n", 2));
  auto err = co_await conn_->WriteRaw(bufs);
  if (!err) streamedBytes_ += data.size();
  co_return err;
}

asio::awaitable<Error> Response::EndStream() {
  if (!streaming_ || streamEnded_) co_return Error();
  // Set before any waiting, so a second EndStream does nothing.
  streamEnded_ = true;
  if (aborted_) co_return Error();
  if (remaining_ && *remaining_ > 0 && !noBody_) {
    // The announced length was not met: only closing tells the client.
    Abort();
    co_return Error::New(texts::kBodyShorterThanLength);
  }
  if (chunked_ && !noBody_) {
    // The last chunk joins a head that is still held, so an empty body goes out in one write;
    // otherwise it is sent alone.
    heldHead_ += "0\r\n\r\n";
  }
  co_return co_await SendHeldHead();
}

asio::awaitable<Error> Response::SendHeldHead() {
  if (heldHead_.empty()) co_return Error();
  const std::string head = std::move(heldHead_);
  heldHead_.clear();
  co_return co_await conn_->WriteRaw(std::string_view(head));
}

void Response::Abort() {
  // After this WriteStream fails, and EndStream returns without the last chunk, so a chunked body
  // is never marked complete.
  aborted_ = true;
  if (conn_) conn_->CloseAfterResponse();
}

}  // namespace zephlin::http_server
