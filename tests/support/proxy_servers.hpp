#pragma once
// Proxies for the tunnel client's tests: a real tinyproxy process (HTTP CONNECT) with a
// generated configuration, and a small SOCKS5 server (RFC 1928/1929) on a loopback port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_stream.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace zephlin::testing {

namespace proxy_detail {
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

inline unsigned short FreeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}
}  // namespace proxy_detail

// A tinyproxy process on 127.0.0.1, CONNECT allowed to every port, optionally with Basic
// authentication. Ready when constructed (its "Accepting connections" line was read).
class Tinyproxy {
 public:
  explicit Tinyproxy(std::string basicAuthUser = "", std::string basicAuthPassword = "",
                     std::chrono::seconds maxWait = kMaxWait) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zephlin-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(Counter()++));
    std::filesystem::create_directories(dir_);
    // The port is handed over from the kernel's choice; another process may take it in
    // between, so a start that fails to listen is retried on a new port.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = proxy_detail::FreeLoopbackPort();
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 50\n";
      if (!basicAuthUser.empty()) conf << "BasicAuth " << basicAuthUser << " " << basicAuthPassword << "\n";
      conf.close();
      Start(maxWait);
    }
  }
  ~Tinyproxy() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ready() const { return ready_; }
  unsigned short Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The number of CONNECT tunnels tinyproxy reported opening.
  int Connects() const { return connects_.load(); }

 private:
  static std::atomic<int>& Counter() {
    static std::atomic<int> c{0};
    return c;
  }

  void Start(std::chrono::seconds maxWait) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string conf = (dir_ / "tinyproxy.conf").string();
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    // Read its log until it accepts connections or exits; then keep draining it so that it
    // never blocks on a full pipe.
    std::string text;
    auto until = std::chrono::steady_clock::now() + maxWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.find("Accepting connections") != std::string::npos) {
        ready_ = true;
        break;
      }
    }
    if (!ready_) {
      ::close(fds[0]);
      Stop();
      return;
    }
    drain_ = std::thread([fd = fds[0], this] {
      char b[4096];
      std::string line;
      ssize_t n;
      while ((n = ::read(fd, b, sizeof b)) > 0) {
        line.append(b, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = line.find('\n')) != std::string::npos) {
          if (line.find("): CONNECT ") < pos) {
            connects_.fetch_add(1);
          }
          line.erase(0, pos + 1);
        }
      }
      ::close(fd);
    });
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
  }

  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::thread drain_;
  std::atomic<int> connects_{0};
};

// A SOCKS5 server on a kernel-chosen loopback port: CONNECT only, "no authentication" or,
// when a user is set, only username/password. Copies bytes both ways once connected.
class Socks5Server {
 public:
  Socks5Server(boost::asio::io_context& io, std::string user = "", std::string password = "");
  ~Socks5Server();
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The target of the last CONNECT request, as "host:port", and its address type.
  std::string LastTarget() {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }
  int LastAddressType() {
    std::lock_guard lock(mu_);
    return lastAtyp_;
  }
  // When non-zero, CONNECT requests are answered with this reply code.
  std::atomic<int> failWith{0};

 private:
  using tcp = proxy_detail::tcp;
  boost::asio::awaitable<void> Accept();
  static boost::asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to);
  boost::asio::awaitable<void> Serve(tcp::socket s);

  tcp::acceptor acceptor_;
  std::string user_;
  std::string password_;
  std::mutex mu_;
  std::string lastTarget_;
  int lastAtyp_ = 0;
};

namespace tls_front_detail {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
}  // namespace tls_front_detail

// Terminates TLS on a loopback port and relays the plain bytes to a backend address.
class TlsFront {
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
 public:
  TlsFront(asio::io_context& io, std::shared_ptr<asio::ssl::context> ctx, std::string backend);
  ~TlsFront();
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept();
  static asio::awaitable<void> Relay(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx, std::string backend);
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::string backend_;
};

}  // namespace zephlin::testing
