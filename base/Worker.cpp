/*
 * Start copies at most 15 bytes of the name into a zero-filled buffer, then runs the body on a
 * jthread that names itself first.
 */
#include "base/Worker.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <string>

namespace telvaro {

void Worker::Start(std::string_view name, Body body) {
  if (thread_.joinable()) return;
  // The kernel keeps 15 bytes of a thread's name.
  std::array<char, 16> shown{};
  std::copy_n(name.begin(), std::min(name.size(), shown.size() - 1), shown.begin());
  thread_ = std::jthread([shown, body = std::move(body)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), shown.data());
    body(std::move(stop));
  });
}

}  // namespace telvaro
