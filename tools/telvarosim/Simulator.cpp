/*
 * Simulates many terminals talking to the server over TCP. Run resolves one or more server
 * addresses, starts one Terminal per IMEI on its own strand at a staggered time, and runs the
 * io_context on a pool of threads until every terminal has finished. Each Terminal connects, sends
 * its handshake, then sends AVL frames and keep-alives on a schedule. Meanwhile a reader coroutine
 * parses the server's replies, queues answers to version and file-block commands for the talker to
 * send, and logs commands when a log is kept. All terminals add to one shared Summary, which Text
 * renders.
 */
#include "tools/telvarosim/Simulator.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/Hex.h"
#include "protocol/Bytes.h"

namespace telvaro::sim {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ByteVec = std::vector<std::uint8_t>;

// Codec bytes placed after the IMEI in outgoing frames, and the command kinds the reader answers
// or counts.
constexpr std::uint8_t CodecAvl = 2, CodecPing = 5, CodecAnswer = 6;
constexpr std::uint8_t KindVersion = 0x0C, KindFileBlock = 0x06, KindIdentify = 0x02;
/// A complete frame on the wire: signature, length, payload, checksum.
constexpr std::size_t FrameOverhead = 8;

/// Longest text command looked for.
constexpr std::size_t MaxTextCommand = 255;

/// Lines of the commands received, from every terminal, one whole line at a time.
class CommandLog {
 public:
  // Opens the file for appending, so successive runs add to one log. A failure throws, and since
  // Run opens the log before any terminal starts, none is started.
  explicit CommandLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
    if (!file_) throw std::runtime_error("cannot open " + path);
  }
  // The class owns the FILE*, so copying is deleted to keep it closed exactly once.
  ~CommandLog() { std::fclose(file_); }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // Called from readers that may run on several threads. The lock keeps each line whole, and the
  // flush puts it in the file as the run proceeds.
  void Line(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

/// Milliseconds since 1970, to compare arrivals with what queued them.
long long UnixMillis() {
  // Uses the wall clock rather than the steady Clock, so the value can be set against times
  // recorded elsewhere.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Printable ASCII, space through tilde: the only bytes a text command may hold.
bool IsText(std::uint8_t c) { return c >= 0x20 && c < 0x7F; }

/// `seconds` as a clock duration.
Clock::duration Micros(double seconds) {
  // Truncates to whole microseconds. For example, a rate of 3 frames per second gives a period of
  // 333333 microseconds.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// Appends the low width bytes of x, most significant first. With x = 0x1234, width 2 gives 12 34
// and width 4 gives 00 00 12 34.
void PutBE(ByteVec& v, std::uint64_t x, int width) {
  for (int i = width - 1; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// The payload is the IMEI in 8 bytes, then the codec, the record count and the body. It is wrapped
// in the four signature bytes, a 2-byte payload length and the payload's CRC16. An empty body
// gives a 10-byte payload and an 18-byte frame.
ByteVec Frame(std::uint64_t imei, std::uint8_t codec, std::uint8_t nrec, const ByteVec& body) {
  ByteVec payload;
  payload.reserve(10 + body.size());
  PutBE(payload, imei, 8);
  payload.push_back(codec);
  payload.push_back(nrec);
  payload.insert(payload.end(), body.begin(), body.end());
  ByteVec f{0xCC, 0xCC, 0xCC, 0xCC};
  PutBE(f, payload.size(), 2);
  f.insert(f.end(), payload.begin(), payload.end());
  PutBE(f, CRC16(payload), 2);
  return f;
}

/// The answer to a version request: four zero-padded text fields.
ByteVec VersionAnswer() {
  // Starts with the kind byte, zero-padded to 12 bytes. Then four fields of 20, 16, 16 and 20
  // bytes follow, each text cut or zero-filled to its width, for 84 bytes in all.
  ByteVec a{KindVersion};
  a.resize(12, 0);
  auto field = [&a](std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) a.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  };
  field("1.2.3", 20);
  field("SIM 2.0", 16);
  field("GNSS 3.1", 16);
  field("PROT 1", 20);
  return a;
}

// One simulated terminal, held by shared_ptr so its coroutines keep it alive. The talker (Run,
// Talk) and the reader (Read) run on one strand and share open_, ok_, reading_, answers_ and
// wake_. The reader sets flags and queues answers, then cancels wake_ so the talker wakes and acts
// on them.
class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  // o, s, server and log are held by reference or pointer and must outlive the terminal. rng_ is
  // seeded with the IMEI, so each terminal's random reconnect timing repeats from run to run.
  Terminal(asio::any_io_executor ex, const Options& o, Summary& s, const tcp::resolver::results_type& server,
           std::uint64_t imei, Clock::time_point start, CommandLog* log)
      : socket_(ex), wake_(ex), o_(o), s_(s), server_(server), imei_(imei), start_(start), log_(log), rng_(imei) {}

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  asio::awaitable<void> Run() {
    // Holding self keeps the terminal alive for as long as this coroutine runs.
    auto self = shared_from_this();
    asio::steady_timer t(socket_.get_executor());
    t.expires_at(start_);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool again = o_.reconnect > 0;
    // With duration 0 there is no end, and a reconnecting terminal keeps reconnecting. A failed
    // connect retries after a second only in reconnect mode and before this end.
    const Clock::time_point end = o_.duration > 0 ? start_ + Micros(o_.duration) : Clock::time_point::max();
    for (bool first = true;; first = false) {
      co_await asio::async_connect(socket_, server_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++s_.connectFailed;
        if (!again || Clock::now() >= end) co_return;
        co_await Pause(std::chrono::seconds(1));
        continue;
      }
      if (!first) ++s_.reconnects;
      ++s_.connected;
      // Per-connection state starts fresh, and answers left from an earlier connection are
      // dropped. reading_ is set before the reader is spawned, so ReaderDone cannot return before
      // the reader starts.
      open_ = true;
      ok_ = false;
      hangingUp_ = false;
      reading_ = true;
      answers_.clear();
      asio::co_spawn(socket_.get_executor(), Read(), asio::detached);
      std::uniform_real_distribution<double> spread(0.5, 1.5);
      // In reconnect mode each connection lasts a random 0.5 to 1.5 times reconnect seconds,
      // capped at end. With reconnect 10, the terminal hangs up 5 to 15 s after connecting.
      co_await Talk(again ? std::min(end, Clock::now() + Micros(o_.reconnect * spread(rng_))) : Clock::time_point::max());
      if (again && open_) {
        // Hang up as a terminal that moves: the server sees the end of the stream, may
        // still write what it was about to, and closes.
        hangingUp_ = true;
        // hangingUp_ is set first so the reader does not count the server's close as
        // closedByServer. ReaderDone then waits up to 5 s for that close.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        co_await ReaderDone(std::chrono::seconds(5));
      } else if (open_) {
        // Keep reading a while for the answers to the last frames, then hang up.
        wake_.expires_after(std::chrono::milliseconds(static_cast<int>(o_.linger * 1000)));
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await FlushAnswers();
      }
      // Closing aborts a pending read, which the reader sees as operation_aborted and does not
      // count. The wait lets the old reader finish before the socket is connected again.
      socket_.close(ec);
      co_await ReaderDone(std::chrono::seconds(1));
      if (!again || Clock::now() >= end) co_return;
      co_await Pause(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(rng_)));
    }
  }

 private:
  // Sleeps on its own timer rather than wake_, so the reader's cancels cannot cut the pause short.
  asio::awaitable<void> Pause(Clock::duration d) {
    std::error_code ec;
    asio::steady_timer t(socket_.get_executor(), d);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  /// Waits until this connection's reader has ended, at most `limit`.
  asio::awaitable<void> ReaderDone(Clock::duration limit) {
    // Rechecks reading_ each time wake_ fires, because the reader cancels wake_ both on every
    // chunk it reads and when it ends.
    const Clock::time_point deadline = Clock::now() + limit;
    std::error_code ec;
    while (reading_ && Clock::now() < deadline) {
      wake_.expires_at(deadline);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  /// Sends until `hangUp`, or for `duration` from the handshake reply when that is the
  /// end of time.
  asio::awaitable<void> Talk(Clock::time_point hangUp) {
    // Sends the handshake and, if asked, waits for the server's OK. It then loops: flush queued
    // answers, stop at end or when frames run out, send AVL frames when due, else a keep-alive
    // when due, else sleep. A failed write clears open_ and so ends the loop.
    std::error_code ec;
    if (!co_await Send(Handshake(imei_, o_.version))) co_return;
    if (o_.waitForOk) {
      // The reader sets ok_ and cancels wake_, so the hour is only a ceiling. A closed connection
      // clears open_ and ends the wait as well.
      while (open_ && !ok_) {
        wake_.expires_after(std::chrono::hours(1));
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    const Clock::time_point begin = Clock::now();
    // An explicit hang-up time wins. Otherwise duration counts from here, after any wait for OK,
    // not from start_.
    const Clock::time_point end = hangUp != Clock::time_point::max() ? hangUp
                                  : o_.duration > 0                 ? begin + Micros(o_.duration)
                                                                    : Clock::time_point::max();
    // A rate or keepAlive of 0 or less turns that traffic off, with max() standing for never.
    const Clock::duration period = o_.rate > 0 ? Micros(1 / o_.rate) : Clock::duration::max();
    const Clock::duration pingPeriod = o_.keepAlive > 0 ? Micros(o_.keepAlive) : Clock::duration::max();
    // Spread the terminals' frames over the period instead of sending in step.
    Clock::time_point nextFrame = o_.rate > 0 ? begin + period / 997 * static_cast<Clock::rep>(imei_ % 997)
                                              : Clock::time_point::max();
    Clock::time_point nextPing = o_.keepAlive > 0 ? begin + pingPeriod : Clock::time_point::max();
    // -1 means no limit. The count only goes down, so it never reaches 0 from there.
    int framesLeft = o_.frames > 0 ? o_.frames : -1;

    while (open_) {
      co_await FlushAnswers();
      const Clock::time_point now = Clock::now();
      if (now >= end) break;
      // With a frame limit and no duration, the connection ends once the last frame has gone. With
      // a duration, it stays to send keep-alives until end.
      if (framesLeft == 0 && o_.duration <= 0) break;
      if (framesLeft != 0 && now >= nextFrame) {
        ByteVec out;
        int n = 0;
        const auto unixTime = static_cast<std::uint32_t>(std::time(nullptr));
        // Packs up to perWrite frames, at least one, into a single write, all stamped with the
        // same time.
        for (; n < std::max(1, o_.perWrite) && framesLeft != 0; ++n, --framesLeft) {
          const ByteVec f = AvlFrame(imei_, o_.records, unixTime);
          out.insert(out.end(), f.begin(), f.end());
        }
        if (!co_await Send(out)) break;
        s_.framesSent += n;
        s_.recordsSent += static_cast<std::uint64_t>(n) * o_.records;
        // The schedule advances one period per frame sent. If writes fell behind, it restarts from
        // now, so lost time is not made up in a burst.
        nextFrame += period * static_cast<Clock::rep>(n);
        if (nextFrame < now) nextFrame = now;
        continue;
      }
      if (now >= nextPing) {
        if (!co_await Send(KeepAliveFrame(imei_))) break;
        ++s_.keepAlivesSent;
        nextPing = now + pingPeriod;
        continue;
      }
      // With nothing due, sleeps until the earliest deadline. The reader's cancel of wake_ wakes
      // it sooner to flush new answers.
      Clock::time_point wakeAt = std::min({end, nextPing, framesLeft != 0 ? nextFrame : Clock::time_point::max()});
      wake_.expires_at(wakeAt);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Sends queued answers oldest first, each in its own answer frame with a record count of 1. A
  // failed write stops here and leaves the rest queued.
  asio::awaitable<void> FlushAnswers() {
    while (open_ && !answers_.empty()) {
      ByteVec a = std::move(answers_.front());
      answers_.erase(answers_.begin());
      if (!co_await Send(Frame(imei_, CodecAnswer, 1, a))) break;
      ++s_.answersSent;
    }
  }

  /// Writes one message, in `split` pieces when asked.
  asio::awaitable<bool> Send(const ByteVec& bytes) {
    std::error_code ec;
    // Cuts a non-empty message into pieces of equal size, the last taking the remainder. For
    // example, 10 bytes with split 3 go as 3, 3 and 4 bytes, and the clamp keeps every piece at
    // least one byte long.
    const std::size_t pieces = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, o_.split)), 1, bytes.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < pieces && !ec; ++i) {
      const std::size_t len = (bytes.size() - done) / (pieces - i);
      co_await asio::async_write(socket_, asio::buffer(bytes.data() + done, len), asio::redirect_error(asio::use_awaitable, ec));
      done += len;
      if (!ec && i + 1 < pieces && o_.splitGapMs > 0) {
        asio::steady_timer gap(socket_.get_executor(), std::chrono::milliseconds(o_.splitGapMs));
        co_await gap.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // bytesSent counts only messages written in full.
    if (ec) {
      open_ = false;
      co_return false;
    }
    s_.bytesSent += bytes.size();
    co_return true;
  }

  asio::awaitable<void> Read() {
    // Keeps the terminal alive while the reader runs, even after Run has returned.
    auto self = shared_from_this();
    ByteVec buf;
    std::uint8_t chunk[4096];
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // The server is counted as closing only when the connection was still open, the terminal was
      // not hanging up itself, and the error did not come from the terminal's own close.
      if (ec) {
        if (open_ && !hangingUp_ && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
          ++s_.closedByServer;
        break;
      }
      s_.bytesReceived += n;
      buf.insert(buf.end(), chunk, chunk + n);
      // Consume leaves any incomplete tail in buf for the next chunk. Cancelling wake_ lets the
      // talker act on a new ok_ or answer at once.
      Consume(buf);
      wake_.cancel();
    }
    // Marks the end for Talk, Run and ReaderDone, and wakes whichever of them is waiting.
    open_ = false;
    reading_ = false;
    wake_.cancel();
  }

  /// Takes every complete reply out of `buf`.
  void Consume(ByteVec& buf) {
    // Scans from the front, one reply at a time: an OK handshake reply, a frame whose length field
    // gives its size, or, with a log, a text command ending in ';'. A reply cut off by the end of
    // buf stops the scan until more bytes come. A byte matching none of these counts as unparsed
    // and is skipped alone.
    std::size_t pos = 0;
    while (pos < buf.size()) {
      const std::size_t avail = buf.size() - pos;
      const std::uint8_t* p = buf.data() + pos;
      // An 'O' not followed by 'K' falls through to the text scan, since 'O' is printable.
      if (p[0] == 'O') {
        if (avail < 2) break;
        if (p[1] == 'K') {
          ok_ = true;
          ++s_.handshakeReplies;
          pos += 2;
          continue;
        }
      } else if (p[0] == 0xCC) {
        if (avail < 6) break;
        // total is the payload length plus 8, so a length of 10 makes an 18-byte frame. Command
        // gets the bytes after the 6 header bytes, without the checksum.
        const std::size_t total = LoadBE<std::uint16_t>(p + 4) + FrameOverhead;
        if (avail < total) break;
        Command(Bytes(p + 6, total - FrameOverhead));
        pos += total;
        continue;
      }
      if (log_ && IsText(p[0])) {
        std::size_t end = 0;
        while (end < avail && end < MaxTextCommand && IsText(p[end]) && p[end] != ';') ++end;
        // The scan stops at 255 bytes, a non-text byte or ';'. Only a ';' within reach makes a
        // command, which is logged with its ';'.
        if (end < avail && p[end] == ';') {
          ++s_.textCommands;
          log_->Line(std::to_string(imei_) + " text " + std::string(reinterpret_cast<const char*>(p), end + 1));
          pos += end + 1;
          continue;
        }
        // With 255 text bytes and no ';', the first byte is dropped as unparsed and the scan moves
        // on by one.
        if (end == avail && avail < MaxTextCommand) break;  // the ';' may be on its way
      }
      // Without a log, every text byte also lands here.
      ++s_.unparsedBytes;
      ++pos;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  // Payloads under 11 bytes hold nothing past the 10 header bytes that Frame also writes, so they
  // only count as other. The kind byte picks the reply: a version request queues VersionAnswer, a
  // file block queues an acknowledgement, and identification is only counted. Any other kind is
  // counted and logged in hex with the wall-clock time.
  void Command(Bytes payload) {
    ++s_.commandsReceived;
    if (payload.size() < 11) {
      ++s_.otherCommands;
      return;
    }
    const Bytes cmd = payload.subspan(10);
    switch (cmd[0]) {
      case KindVersion:
        ++s_.versionRequests;
        answers_.push_back(VersionAnswer());
        break;
      case KindFileBlock: {
        ++s_.fileBlocks;
        // 06, type, file size (4), block offset (4), block length (2), bytes.
        if (cmd.size() < 12) break;
        // A block under 12 bytes is counted but gets no log line and no answer.
        const std::uint32_t offset = LoadBE<std::uint32_t>(cmd.data() + 6);
        const std::uint16_t length = LoadBE<std::uint16_t>(cmd.data() + 10);
        // The acknowledgement gives the offset just past the block: offset 1024 with length 512
        // answers 1536. The sum is taken in 64 bits and written as its low 4 bytes.
        const std::uint64_t next = std::uint64_t{offset} + length;
        if (log_)
          log_->Line(std::to_string(imei_) + " block " + std::to_string(cmd[1]) + " " +
                     std::to_string(LoadBE<std::uint32_t>(cmd.data() + 2)) + " " + std::to_string(offset) + " " +
                     std::to_string(length));
        ByteVec a{KindFileBlock, cmd[1]};
        PutBE(a, next, 4);
        answers_.push_back(std::move(a));
        break;
      }
      case KindIdentify:
        ++s_.identifyRequests;
        break;
      default:
        ++s_.otherCommands;
        if (log_)
          log_->Line(std::to_string(imei_) + " other " + Hex(AsText(cmd)) + " " + std::to_string(UnixMillis()));
    }
  }

  tcp::socket socket_;
  asio::steady_timer wake_;  ///< the talker sleeps on it; the reader cancels it
  const Options& o_;
  Summary& s_;
  // Refers to an entry of the servers vector built by the free Run.
  const tcp::resolver::results_type& server_;
  std::uint64_t imei_;
  Clock::time_point start_;
  CommandLog* log_;
  std::mt19937 rng_;
  // Cleared once a write fails or the reader ends, and every loop of the talker checks it.
  bool open_ = true;
  // Set when the server's OK arrives, and reset for each connection.
  bool ok_ = false;
  bool reading_ = false;    ///< this connection's reader runs
  bool hangingUp_ = false;  ///< the terminal ended the connection itself
  // Answer payloads queued by Command and sent in order by FlushAnswers.
  std::vector<ByteVec> answers_;
};

}  // namespace

// Two leading bytes, then the IMEI as exactly 15 decimal digits, zero-filled on the left or cut to
// its first 15. Then the version follows, cut or space-filled to 3 characters, for 20 bytes in
// all. IMEI 42 becomes 000000000000042.
ByteVec Handshake(std::uint64_t imei, const std::string& version) {
  ByteVec v{0x00, 0x12};
  std::string digits = std::to_string(imei);
  digits.insert(0, digits.size() < 15 ? 15 - digits.size() : 0, '0');
  digits.resize(15);
  std::string ver = version;
  ver.resize(3, ' ');
  v.insert(v.end(), digits.begin(), digits.end());
  v.insert(v.end(), ver.begin(), ver.end());
  return v;
}

// Records are clamped to 0..255 because the count is one byte, and each record takes 48 bytes.
// Position follows the IMEI's last three digits: an IMEI ending 123 gives record 2 a longitude of
// 376123002 and a latitude of 557123000. The counter element, unixTime * 256 + i, differs between
// the records of one frame.
ByteVec AvlFrame(std::uint64_t imei, int records, std::uint32_t unixTime) {
  ByteVec body;
  const int n = std::clamp(records, 0, 255);
  body.reserve(static_cast<std::size_t>(n) * 48);
  for (int i = 0; i < n; ++i) {
    PutBE(body, unixTime, 4);
    body.push_back(0);                                    // event
    PutBE(body, 376000000 + (imei % 1000) * 1000 + i, 4);  // longitude, 1e-7 degree
    PutBE(body, 557000000 + (imei % 1000) * 1000, 4);      // latitude
    PutBE(body, 150, 2);                                  // altitude
    PutBE(body, 90, 2);                                   // course
    body.push_back(9);                                    // satellites
    PutBE(body, 42, 2);                                   // speed
    body.push_back(1);                                    // valid
    body.push_back(1);                                    // navigation system
    body.push_back(0);                                    // event value
    body.insert(body.end(), {2, 1, 1, 2, 0});             // ignition on, input 2 off
    body.insert(body.end(), {1, 66});                     // supply voltage, mV
    PutBE(body, 12500, 2);
    body.insert(body.end(), {1, 79});                     // fuel
    PutBE(body, 400 + static_cast<std::uint32_t>(i), 4);
    body.insert(body.end(), {1, 105});                    // message counter
    PutBE(body, static_cast<std::uint64_t>(unixTime) * 256 + static_cast<std::uint64_t>(i), 8);
  }
  ByteVec frame = Frame(imei, CodecAvl, static_cast<std::uint8_t>(n), body);
  // A stored checksum of zero is refused; a real terminal's counter would differ too.
  if (n > 0 && frame[frame.size() - 2] == 0 && frame.back() == 0) {
    // The last body byte is the low byte of the last record's counter, so changing it changes the
    // payload and with it the checksum.
    ++body.back();
    frame = Frame(imei, CodecAvl, static_cast<std::uint8_t>(n), body);
  }
  return frame;
}

ByteVec KeepAliveFrame(std::uint64_t imei) { return Frame(imei, CodecPing, 0, {}); }

// Loads each atomic counter once while formatting, and writes the reconnection line only when
// there were reconnections. Records per second divide recordsSent by seconds, or by 1 when seconds
// is 0: 12000 records in 60 s give 200.
std::string Summary::Text() const {
  auto line = [](std::string s) { return s + "\n"; };
  auto n = [](const std::atomic<std::uint64_t>& v) { return std::to_string(v.load()); };
  std::string t;
  t += line("connections: " + n(connected) + " made, " + n(connectFailed) + " failed, " + n(closedByServer) +
            " closed by the server; handshake replies " + n(handshakeReplies));
  if (reconnects > 0) t += line("reconnections: " + n(reconnects));
  t += line("sent: " + n(framesSent) + " AVL frames (" + n(recordsSent) + " records), " + n(keepAlivesSent) +
            " keep-alives, " + n(answersSent) + " answers, " + n(bytesSent) + " bytes");
  t += line("received: " + n(bytesReceived) + " bytes, " + n(commandsReceived) + " commands (" + n(versionRequests) +
            " version requests, " + n(fileBlocks) + " file blocks, " + n(identifyRequests) + " identification requests, " +
            n(otherCommands) + " other), " + n(textCommands) + " text commands, " + n(unparsedBytes) +
            " bytes not understood");
  const double secs = seconds > 0 ? seconds : 1;
  t += line("elapsed " + std::to_string(seconds) + " s, " + std::to_string(static_cast<long long>(recordsSent / secs)) +
            " records/s");
  return t;
}

// Blocks until every terminal has finished. Options, Summary, the resolved addresses and the log
// outlive the terminals that refer to them, because ioc.run() returns only when all their work is
// done.
void Run(const Options& o, Summary& s) {
  asio::io_context ioc;
  // Several server addresses spread the terminals over more address pairs, so that
  // back-to-back runs are not short of local ports held in TIME_WAIT.
  std::vector<tcp::resolver::results_type> servers;
  // Splits host at commas, including the part after the last one. "a,b" resolves a, then b, and an
  // empty host gives a single empty name.
  for (std::size_t from = 0; from <= o.host.size();) {
    const std::size_t comma = std::min(o.host.find(',', from), o.host.size());
    std::error_code ec;
    servers.push_back(tcp::resolver(ioc).resolve(o.host.substr(from, comma - from), std::to_string(o.port), ec));
    from = comma + 1;
  }
  // The log is opened only when a path is given. Otherwise terminals get nullptr, which turns off
  // both text-command parsing and command logging.
  std::optional<CommandLog> log;
  if (!o.logCommands.empty()) log.emplace(o.logCommands);
  const Clock::time_point t0 = Clock::now();
  // Terminal i starts i/rate seconds after t0, with rate at least 1: at 100 per second, terminal
  // 250 starts at 2.5 s. Terminals take the servers in turn and IMEIs from firstImei upward.
  const int rate = std::max(1, o.connectRate);
  for (int i = 0; i < o.terminals; ++i) {
    const auto start = t0 + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate);
    // Each terminal gets its own strand, so its talker and reader never run at the same time even
    // with several threads.
    auto t = std::make_shared<Terminal>(asio::make_strand(ioc), o, s, servers[static_cast<std::size_t>(i) % servers.size()],
                                        o.firstImei + static_cast<std::uint64_t>(i), start, log ? &*log : nullptr);
    asio::co_spawn(t->Executor(), [t]() { return t->Run(); }, asio::detached);
  }
  std::vector<std::thread> pool;
  // threads - 1 extra threads plus this one run the same io_context. A threads value of 0 or less
  // leaves this thread alone.
  for (int i = 1; i < std::max(1, o.threads); ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& th : pool) th.join();
  // Measured from t0, so the staggered starts count toward the elapsed time.
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace telvaro::sim
