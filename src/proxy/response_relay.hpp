#pragma once
// Handing an upstream's response to the public client: its head, and its body streamed chunk
// by chunk or read whole.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_server/http_server.hpp"
#include "routing/transport.hpp"

namespace zephlin::proxy {

// Drops the response's hop-by-hop headers and adds the rest to the client's answer: moved, ahead
// of the fields the answer had, unless it had one of the same name (then after them, copied).
// head keeps its status; its fields may be gone.
void WriteResponseHead(http::response_header<>& head, http::fields& out);

// Streams the response to the client: its head at once (with the upstream's Content-Length,
// when it announced one), then every body chunk as soon as it arrives. A client that went away,
// or an upstream that broke mid-body, aborts the client's connection so that the short answer
// cannot pass as whole. Runs on the public connection's strand.
asio::awaitable<void> StreamResponse(http_server::Response& w, routing::IncomingResponse& response);

// Answers with a whole body and its length, sent in pieces: the I/O thread serves other
// requests between them instead of copying the body at once. A client that goes away aborts.
asio::awaitable<void> SendWholeBody(http_server::Response& w, unsigned status, std::string body);

// Reads a body to its clean end into `out`; the error that broke it otherwise.
asio::awaitable<Error> ReadWholeBody(routing::BodyReader& body, std::string& out);

// Reads an HTML response's body whole and rewrites its start tags (RewriteHtmlBody, in the
// body's Content-Encoding) into `out`. Reading stops at kMaxHtmlDocumentSize bytes: a longer
// body fails as too large without being read on. The rewrite and its gzip/deflate work run on
// a worker thread, so the I/O thread goes on serving other requests meanwhile.
asio::awaitable<Error> ReadAndRewriteHtml(routing::IncomingResponse& response, std::string& out);

}  // namespace zephlin::proxy
