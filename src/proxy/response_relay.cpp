#include "proxy/response_relay.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/text.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/html_rewriter.hpp"
#include "proxy/response_wrapping.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

namespace {

constexpr std::size_t kBodyChunk = 32 * 1024;
constexpr unsigned kRewriteThreads = 2;
constexpr std::size_t kWholeBodyPiece = 256 * 1024;

// The threads that rewrite HTML documents, away from the I/O thread. Made on first use.
asio::thread_pool& RewritePool() {
  static asio::thread_pool pool(kRewriteThreads);
  return pool;
}

asio::awaitable<void> SendPieces(http_server::Response& w, unsigned status, const std::string& body) {
  if (co_await w.StartStream(status, body.size())) co_return;
  for (std::size_t off = 0; off < body.size(); off += kWholeBodyPiece) {
    const std::size_t n = std::min(kWholeBodyPiece, body.size() - off);
    if (co_await w.WriteStream(asio::buffer(body.data() + off, n))) {
      w.Abort();
      co_return;
    }
  }
  co_await w.EndStream();
}

// The rewrite as a task for RewritePool; it owns its document.
asio::awaitable<std::pair<std::string, Error>> RewriteOnWorker(std::string document, std::string coding) {
  co_return RewriteHtmlBody(document, coding);
}

// ReadWholeBody with a cap: more than `limit` bytes fail with "html body exceeds <limit> bytes".
asio::awaitable<Error> ReadBodyUpTo(routing::BodyReader& body, std::string& out, std::size_t limit) {
  std::vector<char> chunk(kBodyChunk);
  for (;;) {
    auto [n, err] = co_await body.Read(asio::buffer(chunk));
    if (out.size() + n > limit) {
      out.clear();
      out.shrink_to_fit();
      co_return Error::New(texts::kHtmlBodyExceeds + std::to_string(limit) + texts::kBytes);
    }
    out.append(chunk.data(), n);
    if (err.Is(errors::Eof())) co_return Error();
    if (err) co_return err;
  }
}
constexpr std::size_t kCachedChunks = 16;  // per thread

// A body chunk, taken from this thread's free chunks and given back to the freeing thread's:
// a request costs neither an allocation nor zeroing 32 KiB it may never fill.
class Chunk {
 public:
  Chunk() {
    if (!t_cacheGone && !Cache().empty()) {
      data_ = std::move(Cache().back());
      Cache().pop_back();
    } else {
      data_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    }
  }
  ~Chunk() {
    if (t_cacheGone) return;  // freed while the thread ends: straight back to the allocator
    auto& cache = Cache();
    if (cache.size() < kCachedChunks) cache.push_back(std::move(data_));
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  char* data() { return data_.get(); }
  asio::mutable_buffer Buffer() { return asio::buffer(data_.get(), kBodyChunk); }

 private:
  struct FreeChunks {
    ~FreeChunks() { t_cacheGone = true; }
    std::vector<std::unique_ptr<char[]>> chunks;
  };
  static std::vector<std::unique_ptr<char[]>>& Cache() {
    thread_local FreeChunks cache;
    return cache.chunks;
  }
  static inline thread_local bool t_cacheGone = false;
  std::unique_ptr<char[]> data_;
};

// The body length the upstream announced, when the body is framed by one.
std::optional<std::uint64_t> AnnouncedLength(const routing::IncomingResponse& response) {
  if (response.unknownLength) return std::nullopt;
  auto it = response.head.find(http::field::content_length);
  if (it == response.head.end()) return std::nullopt;
  return ParseContentLength(it->value());
}

// Every chunk goes to the client as soon as it arrives, which keeps within the 200 ms bound on
// held bytes and gives event streams and unframed bodies their immediate flush.
asio::awaitable<void> CopyBody(routing::BodyReader& body, http_server::Response& w) {
  Chunk chunk;
  for (;;) {
    auto [n, err] = co_await body.Read(chunk.Buffer());
    if (n > 0 && co_await w.WriteStream(asio::buffer(chunk.data(), n))) {
      // The public client went away; dropping the body reader releases the tunnel stream.
      w.Abort();
      co_return;
    }
    if (err.Is(errors::Eof())) break;
    if (err) {
      // The upstream broke mid-body: the client must not take the short answer as whole.
      w.Abort();
      co_return;
    }
  }
  co_await w.EndStream();
}

}  // namespace

void WriteResponseHead(http::response_header<>& head, http::fields& out) {
  RemoveHopByHopHeaders(head);
  http::fields& fields = head;
  // Where the answer has a field of a name the upstream sent too, the answer's come first.
  const bool shared = std::any_of(out.begin(), out.end(), [&](const auto& f) {
    return fields.find(f.name_string()) != fields.end();
  });
  if (shared) {
    for (const auto& f : fields) out.insert(f.name_string(), f.value());
    return;
  }
  // Otherwise the upstream's fields are moved, not copied one by one, and the few the answer
  // had already follow them.
  for (const auto& f : out) fields.insert(f.name_string(), f.value());
  out = std::move(fields);
}

asio::awaitable<void> StreamResponse(http_server::Response& w, routing::IncomingResponse& response) {
  const auto length = AnnouncedLength(response);
  WriteResponseHead(response.head, w.Header());
  // A body already at hand goes out in the head's write; otherwise the head goes at once, so
  // that an event stream's client sees it before the first event.
  if (co_await w.StartStream(response.head.result_int(), length, response.body->Ready())) co_return;
  co_await CopyBody(*response.body, w);
}

asio::awaitable<void> SendWholeBody(http_server::Response& w, unsigned status, std::string body) {
  co_await SendPieces(w, status, body);
  // Giving a large body's pages back takes milliseconds: not on the I/O thread.
  if (body.size() >= kWholeBodyPiece) asio::post(RewritePool(), [b = std::move(body)] {});
}

asio::awaitable<Error> ReadAndRewriteHtml(routing::IncomingResponse& response, std::string& out) {
  std::string document;
  if (auto it = response.head.find(http::field::content_length); it != response.head.end() && !response.unknownLength) {
    // An announced length within the cap is read into one allocation.
    if (auto n = ParseContentLength(it->value()); n && *n <= kMaxHtmlDocumentSize) {
      document.reserve(static_cast<std::size_t>(*n));
    }
  }
  if (auto err = co_await ReadBodyUpTo(*response.body, document, kMaxHtmlDocumentSize)) co_return err;
  // The connection goes back to the pool (or closes) before the rewrite.
  response.body.reset();
  std::string coding;
  if (auto it = response.head.find(http::field::content_encoding); it != response.head.end()) {
    coding = std::string(it->value());
  }
  auto [rewritten, err] = co_await asio::co_spawn(RewritePool().get_executor(),
                                                  RewriteOnWorker(std::move(document), std::move(coding)),
                                                  asio::use_awaitable);
  if (err) co_return err;
  out = std::move(rewritten);
  co_return Error();
}

asio::awaitable<Error> ReadWholeBody(routing::BodyReader& body, std::string& out) {
  Chunk chunk;
  for (;;) {
    auto [n, err] = co_await body.Read(chunk.Buffer());
    out.append(chunk.data(), n);
    if (err.Is(errors::Eof())) co_return Error();
    if (err) co_return err;
  }
}

}  // namespace zephlin::proxy
