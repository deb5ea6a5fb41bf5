#pragma once
// Idempotency keys of queued commands, as both task stores keep them: how long one
// answers for its command, which keys are taken, and how a retry is told from another
// command under the same key.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telvaro {

/// How long a key answers for the command it queued.
inline constexpr std::chrono::hours IdempotencyKeyLifetime{24};
/// The longest key kept, in bytes: room for any UUID or hash a client makes, and a
/// bound on what a client can make the store keep for a day.
inline constexpr std::size_t MaxIdempotencyKeyBytes = 255;

/// Throws std::invalid_argument for an empty key or one longer than MaxIdempotencyKeyBytes.
void CheckIdempotencyKey(std::string_view key);

/// A fingerprint of a command's bytes (64-bit FNV-1a), the same in every build and
/// instance: a key used again with other bytes is another command, not a retry.
std::int64_t CommandDigest(std::string_view cmd) noexcept;

}  // namespace telvaro
