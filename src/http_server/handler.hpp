#pragma once
// What the server calls for each request.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http_server/request.hpp"
#include "http_server/response.hpp"

namespace zephlin::http_server {

// Runs on the connection's strand; the response is sent when it returns (unless it streamed
// the response or took the connection over).
using Handler = std::function<asio::awaitable<void>(Response& w, Request& r)>;

}  // namespace zephlin::http_server
