// Raw loopback TCP against the same traffic through one tunnel session, side by side in one
// run: bulk throughput each way, many concurrent connections, small round trips, and the
// heap and resident memory of idle virtual connections and sessions. Prints a table with ratios,
// and how busy each role thread was during the concurrent echo.
//
// Each role runs on an io thread of its own, as the separate processes of a deployment do (each
// with its one io thread): the front (the workloads, the raw client sockets and the accepting
// session, standing in for the tunnel server's proxying), the edge (the dialling session and
// its upstream pipes: the tunnel client) and the upstream. Raw TCP runs between the front and
// the upstream threads. MUX_BENCH_ONE_THREAD=1 runs every role on one thread instead.
//
// The concurrent echo also runs through a plain TCP relay on the edge thread (one upstream
// socket per connection, no multiplexing): the same two TCP hops per byte as the tunnel, the
// figure to hold the tunnel's against on the same cores.
//
// The tunnel's two ends use per-stream credit, as two ends of this version negotiate it;
// MUX_BENCH_STREAM_CREDIT=0 runs them with the session-wide 1 MiB stall instead (a peer without
// the extension). The stalled-reader run echoes on 100 streams alone, then again while one more
// stream's reader has stopped reading a download; with credit the others keep their pace, without
// it the session stops until that stream is closed (after MUX_BENCH_STALL_WAIT seconds, 5).
//
// Usage: mux_bench [bulk MiB (1024)] [connections (1000)] [round trips (20000)]
//                  [idle connections (10000, fewer when descriptors run short; 0: no memory figures)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "mux/tunnel_stream.hpp"
#include "net/copy_stream.hpp"
#include "net/tcp_stream.hpp"
#include "mux/connection.hpp"
#include "mux/read_buffer.hpp"
#include "mux/session.hpp"

using namespace zephlin;
using namespace zephlin::mux;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Seconds = std::chrono::duration<double>;

namespace {

// The roles' io contexts: all three are `io` with MUX_BENCH_ONE_THREAD=1.
asio::io_context io, edgeIo, upIo;
asio::io_context* edge = &io;
asio::io_context* up = &io;
bool g_streamCredit = true;

struct Streams {
  std::function<asio::awaitable<std::shared_ptr<ByteStream>>()> open;
};

// Upstream behaviours, chosen by the first byte the client sends.
enum : char { kSink = 's', kSource = 'o', kEcho = 'e' };
std::size_t g_bulk = 0;

asio::awaitable<void> Serve(std::shared_ptr<TcpStream> s) {
  char mode;
  auto [ec, n] = co_await asio::async_read(*s, asio::buffer(&mode, 1), asio::as_tuple(use_awaitable));
  if (ec) co_return;
  if (mode != kSink && mode != kSource) {
    co_await CopyStream(*s, *s, 64 * 1024);
    co_return;
  }
  std::vector<char> buf(64 * 1024);
  if (mode == kSink) {
    std::size_t total = 0;
    for (;;) {
      auto [rec, rn] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      total += rn;
      if (rec) break;
    }
    std::uint64_t t = total;
    (void)t;
  } else if (mode == kSource) {
    std::size_t left = g_bulk;
    while (left) {
      auto chunk = std::min(left, buf.size());
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), chunk), asio::as_tuple(use_awaitable));
      if (wec) break;
      left -= chunk;
    }
    s->Close();
  }
}

// Accepts on `ctx`, each connection on a strand of its own, and serves each with `serve`.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> a, asio::io_context& ctx,
                                 std::function<asio::awaitable<void>(std::shared_ptr<TcpStream>)> serve) {
  for (;;) {
    auto [ec, sock] = co_await a->async_accept(asio::make_strand(ctx), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    auto s = std::make_shared<TcpStream>(std::move(sock));
    asio::co_spawn(s->get_executor(), serve(s), asio::detached);
  }
}

// Opens TCP connections to `address` from the front.
Streams TcpTo(std::string address) {
  return {[address]() -> asio::awaitable<std::shared_ptr<ByteStream>> {
    auto r = co_await DialTcp(asio::make_strand(io), address, Deadline{});
    co_return r.conn;
  }};
}

// The plain relay: what a forwarder that carries each connection over a TCP connection of its
// own to the upstream costs, with no multiplexing. It runs on the edge thread and copies as the
// tunnel client's pipes do (32 KiB per read), so it crosses the same two TCP hops per byte as
// the tunnel (client socket, upstream socket; the tunnel's first hop is its websocket).
asio::awaitable<void> RelayCopy(std::shared_ptr<TcpStream> from, std::shared_ptr<TcpStream> to) {
  co_await CopyStream(*from, *to, 32 * 1024);
  from->Close();
  to->Close();
}

// One relayed connection: a TCP connection of its own to the upstream, and a copy each way.
asio::awaitable<void> Relay(std::shared_ptr<TcpStream> in, std::string upstream) {
  auto r = co_await DialTcp(in->get_executor(), upstream, Deadline{});
  if (!r.conn) {
    in->Close();  // the workload sees the end instead of waiting
    co_return;
  }
  auto out = std::static_pointer_cast<TcpStream>(r.conn);
  asio::co_spawn(in->get_executor(), RelayCopy(in, out), asio::detached);
  asio::co_spawn(in->get_executor(), RelayCopy(out, in), asio::detached);
}

template <class T>
T Wait(std::future<T> f) { return f.get(); }

// --- workloads over any stream opener ------------------------------------------------------

asio::awaitable<double> Upload(Streams st, std::size_t bytes) {
  auto s = co_await st.open();
  char m = kSink;
  co_await asio::async_write(*s, asio::buffer(&m, 1), use_awaitable);
  std::vector<char> buf(32 * 1024, 'u');
  auto start = std::chrono::steady_clock::now();
  std::size_t left = bytes;
  while (left) {
    auto chunk = std::min(left, buf.size());
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(buf.data(), chunk), asio::as_tuple(use_awaitable));
    if (ec) break;
    left -= chunk;
  }
  // A round trip after the bulk ensures the bytes reached the upstream socket's peer side.
  s->Close();
  co_return Seconds(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<double> Download(Streams st, std::size_t bytes) {
  auto s = co_await st.open();
  char m = kSource;
  co_await asio::async_write(*s, asio::buffer(&m, 1), use_awaitable);
  std::vector<char> buf(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    total += n;
    if (ec) break;
  }
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (total != bytes) std::fprintf(stderr, "download got %zu of %zu bytes\n", total, bytes);
  s->Close();
  co_return t;
}

// Echo payload: one random block shared by every connection, each starting at its own offset,
// made before any clock starts so that the figures measure the streams, not the generator.
const std::string& EchoPattern() {
  static const std::string p = [] {
    std::string s(1 << 20, '\0');
    std::mt19937 gen(42);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }();
  return p;
}

// Writes the pattern rotated by `seed` and checks every byte that comes back, as it arrives.
asio::awaitable<bool> EchoOne(Streams st, std::size_t bytes, unsigned seed) {
  auto s = co_await st.open();
  const std::string& pat = EchoPattern();
  std::size_t off = (seed * 7919u) % pat.size();
  // Compares n received bytes with the pattern from stream position `at`.
  auto matches = [&](const char* p, std::size_t n, std::size_t at) {
    while (n) {
      std::size_t pos = (off + at) % pat.size(), k = std::min(n, pat.size() - pos);
      if (std::memcmp(p, pat.data() + pos, k) != 0) return false;
      p += k, n -= k, at += k;
    }
    return true;
  };
  char m = kEcho;
  co_await asio::async_write(*s, asio::buffer(&m, 1), use_awaitable);
  auto writer = [&]() -> asio::awaitable<void> {
    std::size_t left = bytes, pos = off;
    while (left) {
      std::size_t n = std::min(left, pat.size() - pos);
      auto [ec, w] = co_await asio::async_write(*s, asio::buffer(pat.data() + pos, n), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      left -= n;
      pos = (pos + n) % pat.size();
    }
  };
  bool same = true;
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    while (got < bytes) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf.data(), std::min(buf.size(), bytes - got)),
                                                 asio::as_tuple(use_awaitable));
      if (same) same = matches(buf.data(), n, got);
      got += n;
      if (ec) break;
    }
    if (got != bytes) same = false;
  };
  co_await (writer() && reader());
  s->Close();
  co_return same;
}

double Concurrent(Streams st, int conns, std::size_t bytes, int& bad) {
  EchoPattern();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < conns; ++i) fs.push_back(asio::co_spawn(io, EchoOne(st, bytes, i), asio::use_future));
  bad = 0;
  for (auto& f : fs) bad += f.get() ? 0 : 1;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// A download from the upstream whose reader never reads: once its window is full (or, without
// credit, the session's mark) nothing more of it moves.
std::shared_ptr<ByteStream> StalledDownload(Streams st) {
  auto s = asio::co_spawn(io, [st]() -> asio::awaitable<std::shared_ptr<ByteStream>> {
    auto s = co_await st.open();
    char m = kSource;
    co_await asio::async_write(*s, asio::buffer(&m, 1), use_awaitable);
    co_return s;
  }, asio::use_future).get();
  auto conn = std::dynamic_pointer_cast<Connection>(s);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (conn && conn->Buffer().Unread() < kStreamWindow && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

// The concurrent echo while `stalled` holds its stream: when the echo has not ended after
// `wait`, the stalled stream is closed (which frees a session stopped by it) and `held` is set.
double ConcurrentBeside(Streams st, int conns, std::size_t bytes, int& bad, std::shared_ptr<ByteStream> stalled,
                       std::chrono::seconds wait, bool& held) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < conns; ++i) fs.push_back(asio::co_spawn(io, EchoOne(st, bytes, i), asio::use_future));
  held = false;
  for (auto& f : fs) {
    if (!held && f.wait_until(start + wait) == std::future_status::timeout) {
      held = true;
      asio::post(stalled->get_executor(), [stalled] { stalled->Close(); });
    }
  }
  double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  bad = 0;
  for (auto& f : fs) bad += f.get() ? 0 : 1;
  if (!held) asio::post(stalled->get_executor(), [stalled] { stalled->Close(); });
  return secs;
}

asio::awaitable<std::vector<double>> RoundTrips(Streams st, int count) {
  auto s = co_await st.open();
  char m = kEcho;
  co_await asio::async_write(*s, asio::buffer(&m, 1), use_awaitable);
  char req[64] = {}, resp[64];
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    co_await asio::async_write(*s, asio::buffer(req), use_awaitable);
    co_await asio::async_read(*s, asio::buffer(resp), use_awaitable);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  s->Close();
  std::sort(us.begin(), us.end());
  co_return us;
}

// Makes an idle connection look like one after a request: a 4 KiB echo exchange, then nothing.
asio::awaitable<std::shared_ptr<ByteStream>> UsedOnce(std::shared_ptr<ByteStream> s) {
  if (!s) co_return s;
  std::string msg(4096, 'x');
  msg[0] = kEcho;
  co_await asio::async_write(*s, asio::buffer(msg), use_awaitable);
  co_await asio::async_read(*s, asio::buffer(msg.data(), msg.size() - 1), use_awaitable);
  co_return s;
}

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Heap bytes in use: every arena's allocated chunks plus the chunks malloc mmapped itself.
long HeapBytes() {
  auto m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

long OpenFiles() {
  long n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Memory growth across `open` (which leaves its objects alive), after the io thread has settled
// and malloc has returned what it can: heap bytes in use and resident bytes.
struct Growth {
  long heap = 0, rss = 0;
};
template <class Open>
Growth Measure(Open open) {
  malloc_trim(0);
  long heap = HeapBytes(), rss = RssBytes();
  open();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  malloc_trim(0);
  return {HeapBytes() - heap, RssBytes() - rss};
}

struct Pair {
  WebSocketPtr server, client;
  SessionPtr accepting, dialling;
};

asio::awaitable<Pair> MakePair() {
  auto a = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a->local_endpoint().port();
  auto serverSide = [&]() -> asio::awaitable<WebSocketPtr> {
    auto sock = co_await a->async_accept(asio::make_strand(io), use_awaitable);
    auto ws = MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_accept(use_awaitable);
    co_return ws;
  };
  auto clientSide = [&]() -> asio::awaitable<WebSocketPtr> {
    tcp::socket sock(asio::make_strand(*edge));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    auto ws = MakeWebSocket(std::make_shared<TcpStream>(std::move(sock)));
    co_await ws->async_handshake("127.0.0.1", "/tunnel", use_awaitable);
    co_return ws;
  };
  auto [s, c] = co_await (serverSide() && clientSide());
  Pair p{s, c, Session::NewSession(1, "bench", s, {}, g_streamCredit),
         Session::NewClientSession([](const std::string&, const std::string&) { return true; }, c, {},
                                   g_streamCredit)};
  asio::co_spawn(p.accepting->get_executor(), p.accepting->Serve(Context::Background()), asio::detached);
  asio::co_spawn(p.dialling->get_executor(), p.dialling->Serve(Context::Background()), asio::detached);
  co_return p;
}

// The ratio is always tunnel / raw: below 1 is slower for throughput, above 1 slower for latency.
// Each figure is the median over the rounds; the ratio is the median of the rounds' ratios,
// each taken between a raw run and the tunnel run right after it.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
// Cores each role thread kept busy over a stretch of wall time (from the threads' CPU clocks).
struct RoleClocks {
  std::vector<std::string> names;
  std::vector<clockid_t> clocks;
  double Seconds(std::size_t i) const {
    timespec ts{};
    clock_gettime(clocks[i], &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  // Runs f and returns each role's CPU seconds over its wall seconds.
  template <class F>
  std::vector<double> Busy(F&& f) const {
    std::vector<double> before;
    for (std::size_t i = 0; i < clocks.size(); ++i) before.push_back(Seconds(i));
    auto start = std::chrono::steady_clock::now();
    f();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> busy;
    for (std::size_t i = 0; i < clocks.size(); ++i) busy.push_back((Seconds(i) - before[i]) / wall);
    return busy;
  }
};

void Row(const char* name, const std::vector<double>& raw, const std::vector<double>& tunnel, const char* unit) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < raw.size() && i < tunnel.size(); ++i) ratios.push_back(tunnel[i] / raw[i]);
  std::printf("| %-44s | %12.1f | %12.1f | %-7s | %6.2fx |\n", name, Median(raw), Median(tunnel), unit,
              Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bulkMiB = argc > 1 ? std::stoul(argv[1]) : 1024;
  int conns = argc > 2 ? std::stoi(argv[2]) : 1000;
  int trips = std::max(1, argc > 3 ? std::stoi(argv[3]) : 20000);
  long idleWanted = argc > 4 ? std::stol(argv[4]) : 10000;
  g_bulk = bulkMiB << 20;

  const char* credit = std::getenv("MUX_BENCH_STREAM_CREDIT");
  g_streamCredit = !(credit != nullptr && std::strcmp(credit, "0") == 0);
  const char* stallWaitText = std::getenv("MUX_BENCH_STALL_WAIT");
  const auto stallWait = std::chrono::seconds(stallWaitText ? std::stoi(stallWaitText) : 5);
  const char* one = std::getenv("MUX_BENCH_ONE_THREAD");
  const bool oneThread = one != nullptr && std::strcmp(one, "1") == 0;
  if (!oneThread) edge = &edgeIo, up = &upIo;
  auto guards = std::make_tuple(asio::make_work_guard(io), asio::make_work_guard(edgeIo), asio::make_work_guard(upIo));
  std::vector<std::thread> pool;
  pool.emplace_back([] { pthread_setname_np(pthread_self(), "front"); io.run(); });
  if (!oneThread) {
    pool.emplace_back([] { pthread_setname_np(pthread_self(), "edge"); edgeIo.run(); });
    pool.emplace_back([] { pthread_setname_np(pthread_self(), "upstream"); upIo.run(); });
  }

  RoleClocks roles;
  const char* roleNames[] = {"front", "edge", "upstream"};
  for (std::size_t i = 0; i < pool.size(); ++i) {
    clockid_t c;
    if (pthread_getcpuclockid(pool[i].native_handle(), &c) == 0) {
      roles.names.push_back(oneThread ? "all roles" : roleNames[i]);
      roles.clocks.push_back(c);
    }
  }

  auto acceptor = std::make_shared<tcp::acceptor>(*up, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string upstream = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  asio::co_spawn(*up, AcceptLoop(acceptor, *up, Serve), asio::detached);
  Streams raw = TcpTo(upstream);

  auto relayAcceptor = std::make_shared<tcp::acceptor>(*edge, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string relayAddress = "127.0.0.1:" + std::to_string(relayAcceptor->local_endpoint().port());
  asio::co_spawn(*edge,
                 AcceptLoop(relayAcceptor, *edge, [upstream](std::shared_ptr<TcpStream> in) { return Relay(in, upstream); }),
                 asio::detached);
  Streams relay = TcpTo(relayAddress);
  auto pair = asio::co_spawn(io, MakePair(), asio::use_future).get();
  Streams tunnel{[upstream, s = pair.accepting]() -> asio::awaitable<std::shared_ptr<ByteStream>> {
    auto r = co_await s->Dial("tcp", upstream, Deadline{});
    co_return r.conn;
  }};

  std::printf("mux_bench: %s, nproc %ld, bulk %zu MiB, %d connections x 1 MiB, %d round trips, %s\n\n",
              oneThread ? "one io thread for every role" : "one io thread each for front, edge and upstream",
              sysconf(_SC_NPROCESSORS_ONLN), bulkMiB, conns, trips,
              g_streamCredit ? "per-stream credit" : "session-wide flow control (no per-stream credit)");
  std::printf("| %-44s | %12s | %12s | %-7s | %7s |\n", "workload", "raw TCP", "tunnel", "unit", "tun/raw");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(9, '-').c_str(), std::string(9, '-').c_str());

  // Raw and tunnel runs alternate, workload by workload, for MUX_BENCH_ROUNDS rounds (3).
  const int rounds = std::max(1, std::getenv("MUX_BENCH_ROUNDS") ? std::stoi(std::getenv("MUX_BENCH_ROUNDS")) : 3);
  const double mib = static_cast<double>(bulkMiB);
  const double moved = 2.0 * conns;  // MiB, both ways
  auto pct = [](const std::vector<double>& v, double p) { return v[static_cast<std::size_t>(p * (v.size() - 1))]; };
  struct Figures {
    std::vector<double> up, down, conc, single, p50, p99;
    std::vector<std::vector<double>> busy;  // per round, per role: cores kept busy (concurrent echo)
  } raws, tuns, relays;
  int rawBad = 0, tunBad = 0, relayBad = 0;
  for (int r = 0; r < rounds; ++r) {
    raws.up.push_back(mib / asio::co_spawn(io, Upload(raw, g_bulk), asio::use_future).get());
    tuns.up.push_back(mib / asio::co_spawn(io, Upload(tunnel, g_bulk), asio::use_future).get());
    raws.down.push_back(mib / asio::co_spawn(io, Download(raw, g_bulk), asio::use_future).get());
    tuns.down.push_back(mib / asio::co_spawn(io, Download(tunnel, g_bulk), asio::use_future).get());
    int bad = 0;
    double secs = 0;
    raws.busy.push_back(roles.Busy([&] { secs = Concurrent(raw, conns, 1 << 20, bad); }));
    raws.conc.push_back(moved / secs);
    rawBad += bad;
    relays.busy.push_back(roles.Busy([&] { secs = Concurrent(relay, conns, 1 << 20, bad); }));
    relays.conc.push_back(moved / secs);
    relayBad += bad;
    tuns.busy.push_back(roles.Busy([&] { secs = Concurrent(tunnel, conns, 1 << 20, bad); }));
    tuns.conc.push_back(moved / secs);
    tunBad += bad;
    // The tunnel carries all the connections over one socket: its aggregate against one raw
    // socket's bulk rate (the mean of this round's two directions).
    raws.single.push_back((raws.up.back() + raws.down.back()) / 2);
    auto rawRtt = asio::co_spawn(io, RoundTrips(raw, trips), asio::use_future).get();
    auto tunRtt = asio::co_spawn(io, RoundTrips(tunnel, trips), asio::use_future).get();
    raws.p50.push_back(pct(rawRtt, 0.5));
    tuns.p50.push_back(pct(tunRtt, 0.5));
    raws.p99.push_back(pct(rawRtt, 0.99));
    tuns.p99.push_back(pct(tunRtt, 0.99));
  }
  Row("bulk upload, one connection", raws.up, tuns.up, "MiB/s");
  Row("bulk download, one connection", raws.down, tuns.down, "MiB/s");
  Row("concurrent echo, aggregate", raws.conc, tuns.conc, "MiB/s");
  Row("  tunnel aggregate vs raw single-socket bulk", raws.single, tuns.conc, "MiB/s");
  // The relay does the tunnel's socket work without its framing and multiplexing.
  Row("  plain TCP relay vs raw single-socket bulk", raws.single, relays.conc, "MiB/s");
  Row("  tunnel aggregate vs the plain relay", relays.conc, tuns.conc, "MiB/s");
  Row("64-byte round trip p50", raws.p50, tuns.p50, "us");
  Row("64-byte round trip p99", raws.p99, tuns.p99, "us");
  std::printf("(medians of %d rounds)\n", rounds);
  // Which role limits the many-connection figure: the one near a whole core.
  auto busyLine = [&](const char* what, const std::vector<std::vector<double>>& busy) {
    std::printf("  %s:", what);
    for (std::size_t i = 0; i < roles.names.size(); ++i) {
      std::vector<double> v;
      for (const auto& b : busy) v.push_back(b[i]);
      std::printf(" %s %.2f", roles.names[i].c_str(), Median(v));
    }
    std::printf("\n");
  };
  std::printf("cores kept busy per role thread during the concurrent echo (medians):\n");
  busyLine("raw TCP", raws.busy);
  busyLine("relay  ", relays.busy);
  busyLine("tunnel ", tuns.busy);
  if (rawBad || tunBad || relayBad)
    std::printf("checksum mismatches: raw %d, relay %d, tunnel %d\n", rawBad, relayBad, tunBad);

  // One stopped reader beside 100 busy streams, both runs through the tunnel, alternating.
  constexpr int kBusy = 100;
  constexpr std::size_t kBusyBytes = 2 << 20;
  const double busyMoved = 2.0 * kBusy * static_cast<double>(kBusyBytes >> 20);
  std::vector<double> alone, beside;
  int stallBad = 0, heldRounds = 0;
  for (int r = 0; r < rounds; ++r) {
    int bad = 0;
    alone.push_back(busyMoved / Concurrent(tunnel, kBusy, kBusyBytes, bad));
    stallBad += bad;
    auto stalled = StalledDownload(tunnel);
    bool held = false;
    beside.push_back(busyMoved / ConcurrentBeside(tunnel, kBusy, kBusyBytes, bad, stalled, stallWait, held));
    stallBad += bad;
    heldRounds += held ? 1 : 0;
  }
  std::printf("\none stream's reader stopped beside %d streams echoing %zu MiB each (tunnel only):\n", kBusy,
              kBusyBytes >> 20);
  std::printf("| %-44s | %12s | %12s | %-7s | %7s |\n", "workload", "100 alone", "+1 stalled", "unit", "ratio");
  Row("  aggregate of the 100 streams", alone, beside, "MiB/s");
  if (heldRounds) {
    std::printf("  the stalled stream held the whole session in %d of %d rounds (until it was closed after %llds)\n",
                heldRounds, rounds, static_cast<long long>(stallWait.count()));
  }
  if (stallBad) std::printf("checksum mismatches in the stalled-reader run: %d\n", stallBad);

  if (idleWanted == 0) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Idle memory, measured last so that nothing else is in flight: idle virtual connections
  // spread over several sessions (each also holds an upstream socket pair and the upstream's
  // serving coroutine, so the same number of idle raw connections to the upstream is measured
  // too and subtracted), then idle session pairs. Each figure is the growth divided by the count.
  // Every idle connection first carries one small exchange, as a keep-alive connection has.
  constexpr int kIdleSessions = 200, kConnSessions = 8;
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Two descriptors per connection (the upstream socket and its accepted end), and the raw
  // connections are closed before the tunnel's are opened.
  const int idleConns = static_cast<int>(std::min<long>(idleWanted, (static_cast<long>(lim.rlim_cur) - OpenFiles() - 256) / 2));
  std::vector<std::shared_ptr<ByteStream>> idle;
  auto rawGrowth = Measure([&] {
    for (int i = 0; i < idleConns; ++i) {
      auto s = asio::co_spawn(io, raw.open(), asio::use_future).get();
      idle.push_back(asio::co_spawn(io, UsedOnce(s), asio::use_future).get());
    }
  });
  for (auto& c : idle) asio::post(c->get_executor(), [c] { c->Close(); });
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<Pair> connPairs;
  for (int i = 0; i < kConnSessions; ++i) connPairs.push_back(asio::co_spawn(io, MakePair(), asio::use_future).get());
  auto tunGrowth = Measure([&] {
    for (int i = 0; i < idleConns; ++i) {
      auto& p = connPairs[i % kConnSessions];
      auto r = asio::co_spawn(io, p.accepting->Dial("tcp", upstream, Deadline{}), asio::use_future).get();
      if (!r.conn) {
        std::fprintf(stderr, "idle dial %d failed: %s\n", i, r.err.Text().c_str());
        break;
      }
      idle.push_back(asio::co_spawn(io, UsedOnce(r.conn), asio::use_future).get());
    }
    for (auto& p : connPairs) {
      while (p.dialling->ConnectionCount() < idle.size() / kConnSessions) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const long n = std::max<long>(1, static_cast<long>(idle.size()));
  for (auto& c : idle) c->Close();
  idle.clear();
  for (auto& p : connPairs) {
    while (p.accepting->ConnectionCount() + p.dialling->ConnectionCount() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<Pair> pairs;
  auto pairGrowth = Measure([&] {
    for (int i = 0; i < kIdleSessions; ++i) pairs.push_back(asio::co_spawn(io, MakePair(), asio::use_future).get());
  });
  std::printf("\nidle memory (heap bytes in use from mallinfo2 / resident bytes, after malloc_trim):\n");
  std::printf("  per idle virtual connection, both ends, beyond its upstream connection (%ld over %d sessions): "
              "heap %ld, resident %ld\n",
              n, kConnSessions, (tunGrowth.heap - rawGrowth.heap) / n, (tunGrowth.rss - rawGrowth.rss) / n);
  std::printf("    (with the upstream connection: heap %ld, resident %ld; a raw idle upstream connection alone: heap %ld, resident %ld)\n",
              tunGrowth.heap / n, tunGrowth.rss / n, rawGrowth.heap / n, rawGrowth.rss / n);
  std::printf("  per idle session pair, both ends and their websocket (%d): heap %ld, resident %ld\n", kIdleSessions,
              pairGrowth.heap / kIdleSessions, pairGrowth.rss / kIdleSessions);
  std::fflush(stdout);
  std::_Exit(0);
}
