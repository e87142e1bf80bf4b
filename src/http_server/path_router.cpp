/*
 * Finds the handler for a request path in a map of patterns, and answers with a redirect or a 404
 * when there is none to run. Serve cleans the path first and redirects if that changes it or if
 * just the form with a trailing slash is registered; otherwise Match picks the handler, which gets
 * the same response and request. The map has no lock, so registration must be over before Serve
 * runs.
 */
#include "http_server/path_router.hpp"

#include "http_server/clean_path.hpp"
#include "http_server/texts.hpp"

namespace zephlin::http_server {

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void NotFound(ResponseWriter& w) {
  w.Header().set(http::field::content_type, texts::kTextPlain);
  w.Header().set(texts::kContentTypeOptionsHeader, texts::kNoSniff);
  w.WriteHeader(404);
  w.Write(texts::kNotFoundBody);
}

void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().set(http::field::location, location);
  auto m = r.head.method();
  if (m == http::verb::get || m == http::verb::head) {
    w.Header().set(http::field::content_type, texts::kTextHtml);
  }
  w.WriteHeader(301);
  // A HEAD answer carries the content type but no note; other methods get neither. The location
  // can hold the client's raw query, so it is escaped before it goes into the HTML.
  if (m == http::verb::get) w.Write(texts::kMovedLinkStart + HtmlEscape(location) + texts::kMovedLinkEnd);
}

void PathRouter::Handle(std::string pattern, Handler handler) { entries_[std::move(pattern)] = std::move(handler); }

const Handler* PathRouter::Match(const std::string& path) const {
  // The returned pointer leads into the map and stays valid as long as the entry does.
  if (auto it = entries_.find(path); it != entries_.end()) return &it->second;
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : entries_) {
    if (pattern.empty() || pattern.back() != '/') continue;
    // For "/internal/x" both "/" (length 1) and "/internal/" (length 10) are prefixes, and the
    // longer one wins in whatever order they come.
    if (pattern.size() > bestLen && path.compare(0, pattern.size(), pattern) == 0) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  return best;
}

asio::awaitable<void> PathRouter::Serve(Response& w, Request& r) const {
  // CONNECT names an authority, not a path: nothing to clean.
  if (r.head.method() != http::verb::connect) {
    std::string clean = CleanPath(r.path);
    // The "?" is kept even when nothing follows it, so "/a/../b?" redirects with its empty query
    // intact.
    std::string query = r.hasQuery ? "?" + r.rawQuery : std::string();
    // A subtree asked for without its trailing slash.
    if (entries_.find(clean) == entries_.end() && entries_.count(clean + "/")) {
      RedirectPermanent(w, r, EscapePath(clean + "/") + query);
      co_return;
    }
    if (clean != r.path) {
      RedirectPermanent(w, r, EscapePath(clean) + query);
      co_return;
    }
  }
  // A CONNECT request arrives with an empty path, which "/" does not match, so it gets the 404
  // unless an empty pattern is registered.
  const Handler* h = Match(r.path);
  if (!h) {
    NotFound(w);
    co_return;
  }
  co_await (*h)(w, r);
}

Handler PathRouter::AsHandler() const {
  // The handler captures the router by pointer, so the router must outlive it.
  return [this](Response& w, Request& r) -> asio::awaitable<void> { co_await Serve(w, r); };
}

}  // namespace zephlin::http_server
