#pragma once
// One complete message of a terminal's byte stream as the stream framer cuts it, and
// the wire facts that the framer and the parser both go by.

#include <cstddef>
#include <cstdint>

#include "protocol/Bytes.h"

namespace telvaro {

inline constexpr std::uint8_t FrameSignatureByte = 0xCC;
/// Bytes of the frame signature, four signature bytes.
inline constexpr std::size_t FrameSignatureSize = 4;
/// A handshake: 00 12, 15 IMEI digits, a version of three characters.
inline constexpr std::size_t HandshakeSize = 20;
/// Signature, length and checksum around the payload.
inline constexpr std::size_t FrameOverhead = 8;
/// The largest frame a 16-bit payload length allows.
inline constexpr std::size_t MaxFrameSize = 65535 + FrameOverhead;

/// Whether `head`, the first bytes of a message as far as they have arrived, is or may
/// still become a handshake: 00 12, and "." as the middle character of the version.
/// The one handshake check of the framer and the parser.
constexpr bool MayBeHandshake(Bytes head) noexcept {
  return !head.empty() && head[0] == 0x00 && (head.size() < 2 || head[1] == 0x12) &&
         (head.size() <= 18 || head[18] == '.');
}

/// A complete message: a handshake or a frame, whole.
struct FramedMessage {
  enum class Kind : std::uint8_t { Handshake, Frame };

  Kind kind = Kind::Frame;
  /// A handshake's 20 bytes, or a frame from its signature to its checksum.
  Bytes bytes;
};

}  // namespace telvaro
