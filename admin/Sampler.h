#pragma once
// Values whose reading may block (a count or a check that asks a database) read on a
// thread of their own at their own intervals, so that the health check and the metrics
// answer at once from the last reading.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace telvaro {

class Sampler {
 public:
  Sampler() = default;
  /// Stop().
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  /// A value `read` every `interval`; returns what reads its last reading (NaN before
  /// the first, and after a reading that threw). Add everything before Start.
  std::function<double()> Add(std::function<double()> read, std::chrono::milliseconds interval);
  /// Reads every value once on the calling thread, then starts the thread that reads
  /// them again at their intervals.
  void Start();
  /// Ends the thread (a reading under way finishes first). Idempotent.
  void Stop();

 private:
  struct Value {
    std::function<double()> read;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    std::atomic<double> last;
  };
  static void Read(Value& v);
  void Run();

  std::vector<std::shared_ptr<Value>> values_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace telvaro
