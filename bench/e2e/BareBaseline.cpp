// The bare machine doing the server's work on the data path and nothing else, as the
// yardstick of end-to-end runs: one thread, an epoll loop over the terminals' TCP
// connections, the server's own framer and decoder, "OK" to each handshake, and every
// decoded record's 2696-byte image sent with sendmmsg, 64 a call, to each client of a
// SEQPACKET socket (the data pipe's clients, bench/e2e/pipe_count). No log, no queues,
// no other thread. Records of one epoll round go out together, so batches grow with the
// rate as the server's do.
//
//   bare_baseline --port PORT --pipe SOCKET_PATH
//
// Prints "bare_baseline: ready" once it listens; on SIGTERM or SIGINT a summary line:
//
//   summary frames=N records=N messages=N connections=N
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "protocol/DownloadFiles.h"
#include "protocol/StreamFramer.h"
#include "protocol/TerminalParser.h"

using namespace telvaro;

namespace {

/// Messages per sendmmsg call, as the server's pipe writer sends them.
constexpr std::size_t SendBatch = 64;
/// Readiness events taken per epoll_wait.
constexpr int MaxEvents = 256;
/// Bytes read per readiness of a terminal socket; a frame of ten records is about 450.
constexpr std::size_t ReadChunk = 16384;

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void OnStopSignal(int) { stopRequested = 1; }

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

/// Files are never sent by the simulator's terminals; a block that came would be dropped.
class NoFiles final : public FileSink {
 public:
  std::uint64_t WriteAt(const std::string&, std::uint64_t offset, Bytes data, std::uint64_t) override {
    return offset + data.size();
  }
  void AppendLine(const std::string&, std::string_view) override {}
};

struct Terminal {
  Terminal(const ParserContext& context, NoFiles& files) : parser(context, nullptr, files) {}
  StreamFramer framer;
  TerminalParser parser;
};

class Baseline {
 public:
  Baseline(std::uint16_t port, const std::string& pipePath) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) Fail("epoll_create1");
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (tcp_ < 0) Fail("socket");
    const int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(tcp_, SOMAXCONN) != 0)
      Fail("listening on port " + std::to_string(port));

    pipe_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pipe_ < 0) Fail("socket");
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (pipePath.size() >= sizeof un.sun_path) throw std::runtime_error("pipe path too long");
    std::memcpy(un.sun_path, pipePath.data(), pipePath.size());
    ::unlink(pipePath.c_str());
    if (::bind(pipe_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(pipe_, 16) != 0)
      Fail("listening at " + pipePath);
    Watch(tcp_);
    Watch(pipe_);
  }

  ~Baseline() {
    for (const int fd : clients_) ::close(fd);
    for (std::size_t fd = 0; fd < terminals_.size(); ++fd)
      if (terminals_[fd]) ::close(static_cast<int>(fd));
    ::close(pipe_);
    ::close(tcp_);
    ::close(epoll_);
  }

  void Run() {
    std::array<epoll_event, MaxEvents> events{};
    while (!stopRequested) {
      const int n = ::epoll_wait(epoll_, events.data(), MaxEvents, 200);
      if (n < 0 && errno != EINTR) Fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == tcp_) AcceptTerminals();
        else if (fd == pipe_) AcceptClient();
        else Read(fd);
      }
      Send();
    }
  }

  void PrintSummary() const {
    std::printf("summary frames=%llu records=%llu messages=%llu connections=%llu\n",
                static_cast<unsigned long long>(frames_), static_cast<unsigned long long>(records_),
                static_cast<unsigned long long>(messages_), static_cast<unsigned long long>(connections_));
    std::fflush(stdout);
  }

 private:
  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Fail("epoll_ctl");
  }

  void AcceptTerminals() {
    for (;;) {
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (static_cast<std::size_t>(fd) >= terminals_.size()) terminals_.resize(static_cast<std::size_t>(fd) + 1);
      terminals_[static_cast<std::size_t>(fd)] = std::make_unique<Terminal>(context_, files_);
      Watch(fd);
      ++connections_;
    }
  }

  void AcceptClient() {
    const int fd = ::accept4(pipe_, nullptr, nullptr, SOCK_CLOEXEC);  // blocking: Send waits for a full client
    if (fd < 0) return;
    // The server's data pipe asks for this buffer too.
    constexpr int SendBuffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
    clients_.push_back(fd);
  }

  void Read(int fd) {
    Terminal& t = *terminals_[static_cast<std::size_t>(fd)];
    const std::span<std::uint8_t> room = t.framer.Prepare(ReadChunk);
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      Close(fd);
      return;
    }
    t.framer.Commit(static_cast<std::size_t>(n));
    FramedMessage message;
    for (;;) {
      const StreamFramer::Status status = t.framer.Next(message);
      if (status == StreamFramer::Status::NeedMore) break;
      if (status == StreamFramer::Status::Bad) {
        Close(fd);
        return;
      }
      const std::size_t before = out_.size();
      const int code = t.parser.ParseMessage(message, out_);
      records_ += out_.size() - before;
      ++frames_;
      if (code == PACKET_HANDSHAKE) {
        static constexpr char Ok[] = {'O', 'K'};
        if (::write(fd, Ok, sizeof Ok) < 0) {
          Close(fd);
          return;
        }
      }
    }
  }

  void Close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    terminals_[static_cast<std::size_t>(fd)].reset();
  }

  /// Every record of this round to every client, SendBatch a call, waiting only for a full client.
  void Send() {
    if (out_.empty()) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (SendAll(*it)) {
        ++it;
      } else {
        ::close(*it);
        it = clients_.erase(it);
      }
    }
    out_.clear();
  }

  bool SendAll(int fd) {
    std::array<mmsghdr, SendBatch> msgs{};
    std::array<iovec, SendBatch> iov{};
    for (std::size_t next = 0; next < out_.size();) {
      const std::size_t k = std::min(SendBatch, out_.size() - next);
      for (std::size_t i = 0; i < k; ++i) {
        iov[i] = {&out_[next + i].Rec, sizeof(WireRecord)};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      next += static_cast<std::size_t>(sent);
      messages_ += static_cast<std::uint64_t>(sent);
    }
    return true;
  }

  int epoll_ = -1;
  int tcp_ = -1;
  int pipe_ = -1;
  ParserContext context_;
  NoFiles files_;
  std::vector<std::unique_ptr<Terminal>> terminals_;  ///< by descriptor
  std::vector<int> clients_;
  std::vector<TerminalRecord> out_;  ///< the records of this epoll round
  std::uint64_t frames_ = 0, records_ = 0, messages_ = 0, connections_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The bare machine doing the server's data path: terminals in, record images to the pipe clients.",
               "bare_baseline"};
  int port = 0;
  std::string pipePath;
  app.add_option("--port", port, "TCP port for the terminals (loopback)")->required()->check(CLI::Range(1, 65535));
  app.add_option("--pipe", pipePath, "path of the SEQPACKET socket the clients connect to")->required();
  CLI11_PARSE(app, argc, argv);

  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Baseline baseline(static_cast<std::uint16_t>(port), pipePath);
    std::printf("bare_baseline: ready\n");
    std::fflush(stdout);
    baseline.Run();
    baseline.PrintSummary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_baseline: %s\n", e.what());
    return 1;
  }
  return 0;
}
