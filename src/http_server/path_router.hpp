#pragma once
// The path router in front of the server's handlers, and its standard answers.

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_server/handler.hpp"

namespace zephlin::http_server {

// Exact patterns ("/tunnel") and subtrees ending in "/" ("/internal/", "/"); the longest
// pattern wins. Requests whose path is not clean get a 301 to the cleaned path with the query
// kept; a subtree asked for without its slash gets a 301 to it; nothing matching gives
// "404 page not found". Handle is for setting up; Serve may then run on any strand.
class PathRouter {
 public:
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> Serve(Response& w, Request& r) const;
  Handler AsHandler() const;

 private:
  const Handler* Match(const std::string& path) const;
  std::map<std::string, Handler> entries_;
};

// Writes "404 page not found" as plain text.
void NotFound(ResponseWriter& w);

// Writes a 301 to location with the short note.
void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location);

}  // namespace zephlin::http_server
