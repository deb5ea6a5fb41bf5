#pragma once
// The states of a terminal session's reader and writer, and the transitions between
// them. The connection ends (its end steps run) once the reader is Done and no command
// is in flight.

#include <cstdint>

namespace telvaro {

/// What the reader does or waits for.
enum class SessionReader : std::uint8_t {
  Introducing,  ///< reads the PROXY header a balancer puts first
  Reading,      ///< waits for readable bytes, or takes the messages they complete
  Holding,      ///< waits until the writer has routed the records held during its pause
  Gated,        ///< waits until the read gate opens
  Ending,       ///< asked to end: reads nothing more, ends at its next step
  Done,         ///< has ended; the end steps wait for the command in flight
  Finished,     ///< the end steps ran
};

/// Where the writer's command is.
enum class SessionWriter : std::uint8_t {
  Idle,       ///< no command in flight; one may be fetched after a batch
  Pausing,    ///< a command waits for its pause
  Writing,    ///< a command's bytes are being written
  Cancelled,  ///< the command in flight is given up: it concludes as not written
  Closed,     ///< no command in flight, and nothing more is written
};

/// The reader's transitions.
constexpr bool Allowed(SessionReader from, SessionReader to) noexcept {
  using enum SessionReader;
  switch (from) {
    case Introducing:
      // Finished at once when its address holds too many connections.
      return to == Reading || to == Ending || to == Done || to == Finished;
    case Reading:
      return to == Holding || to == Gated || to == Ending || to == Done;
    case Holding:
    case Gated:
      return to == Reading || to == Ending;
    case Ending:
      return to == Done;
    case Done:
      return to == Finished;
    case Finished:
      return false;
  }
  return false;
}

/// The writer's transitions.
constexpr bool Allowed(SessionWriter from, SessionWriter to) noexcept {
  using enum SessionWriter;
  switch (from) {
    case Idle:
      return to == Pausing || to == Closed;
    case Pausing:
      return to == Writing || to == Cancelled || to == Closed;
    case Writing:
      return to == Idle || to == Closed;
    case Cancelled:
      return to == Closed;
    case Closed:
      return false;
  }
  return false;
}

}  // namespace telvaro
