#pragma once
// A thread of its own for one job (a queue's consumer, a front end's writer): started
// with a body that is handed a stop token, asked to stop through that token, and joined
// when stopped or destroyed. The body sees the request through the token: in its waits
// (Wakeup, std::condition_variable_any) at once, elsewhere when it next looks.

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace telvaro {

class Worker {
 public:
  using Body = std::function<void(std::stop_token)>;

  Worker() = default;
  /// Asks the body to stop and waits for it.
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Runs `body` on a new thread named `name` (what top and perf show; cut to 15
  /// bytes). Does nothing while a body started before has not been joined.
  void Start(std::string_view name, Body body);
  /// Asks the body to stop and returns at once (any thread).
  void RequestStop() noexcept { thread_.request_stop(); }
  /// Waits for the body to return; returns at once when none was started. Never from
  /// the body itself.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  /// RequestStop, then Join.
  void Stop() {
    RequestStop();
    Join();
  }
  /// A body was started and has not been joined yet.
  bool Started() const noexcept { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace telvaro
