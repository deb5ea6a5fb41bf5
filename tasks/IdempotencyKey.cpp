/*
 * Checks idempotency keys against the byte bound and fingerprints command bytes with 64-bit
 * FNV-1a, so equal bytes give equal digests in every process.
 */
#include "tasks/IdempotencyKey.h"

#include <stdexcept>
#include <string>

namespace telvaro {

void CheckIdempotencyKey(std::string_view key) {
  if (key.empty()) throw std::invalid_argument("the idempotency key is empty");
  if (key.size() > MaxIdempotencyKeyBytes)
    throw std::invalid_argument("the idempotency key is longer than " + std::to_string(MaxIdempotencyKeyBytes) +
                                " bytes");
}

std::int64_t CommandDigest(std::string_view cmd) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : cmd) {
    // The unsigned char cast keeps bytes above 0x7f from sign-extending, so the digest does not
    // depend on char signedness.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return static_cast<std::int64_t>(h);
}

}  // namespace telvaro
