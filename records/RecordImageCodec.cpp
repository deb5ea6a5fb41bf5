#include "records/RecordImageCodec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace telvaro {
namespace {

// A zero run this long or longer ends a literal: a new token costs one byte, so two
// zeros kept inside the literal would cost more than they save.
constexpr std::size_t ZeroRunToSplit = 2;
constexpr unsigned NibbleEscape = 15;

void PutCount(char*& out, std::size_t n) noexcept {
  while (n >= 0x80) {
    *out++ = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
}

/// Reads a LEB128 count of at most RecordSize; false when cut or larger.
bool GetCount(const unsigned char*& p, const unsigned char* end, std::size_t& n) noexcept {
  n = 0;
  for (int shift = 0; shift < 14; shift += 7) {  // two groups hold every count up to RecordSize
    if (p == end) return false;
    const unsigned char b = *p++;
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n <= RecordSize;
  }
  return false;
}

}  // namespace

std::size_t PackRecordImage(const WireRecord& rec, std::span<char, MaxPackedImageSize> buffer) noexcept {
  const auto* img = reinterpret_cast<const unsigned char*>(&rec);
  constexpr std::size_t N = RecordSize;
  char* out = buffer.data();
  *out++ = static_cast<char>(RecordImageFormat);
  std::size_t i = 0;
  while (i < N) {
    const std::size_t zeroStart = i;
    // Most of the image is zero: skip it a word at a time.
    while (i + 8 <= N) {
      std::uint64_t w;
      std::memcpy(&w, img + i, 8);
      if (w != 0) break;
      i += 8;
    }
    while (i < N && img[i] == 0) ++i;
    if (i == N) break;  // trailing zeros are implied
    const std::size_t zeros = i - zeroStart;
    const std::size_t litStart = i;
    std::size_t j = i;
    while (j < N) {
      if (img[j] != 0) {
        ++j;
        continue;
      }
      std::size_t k = j;
      while (k < N && img[k] == 0 && k - j < ZeroRunToSplit) ++k;
      if (k - j >= ZeroRunToSplit || k == N) break;
      j = k;  // a single zero stays inside the literal
    }
    const std::size_t lit = j - litStart;
    const unsigned zn = zeros < NibbleEscape ? static_cast<unsigned>(zeros) : NibbleEscape;
    const unsigned ln = lit < NibbleEscape ? static_cast<unsigned>(lit) : NibbleEscape;
    *out++ = static_cast<char>((zn << 4) | ln);
    if (zn == NibbleEscape) PutCount(out, zeros - NibbleEscape);
    if (ln == NibbleEscape) PutCount(out, lit - NibbleEscape);
    std::memcpy(out, img + litStart, lit);
    out += lit;
    i = j;
  }
  return static_cast<std::size_t>(out - buffer.data());
}

std::string PackRecordImage(const WireRecord& rec) {
  std::array<char, MaxPackedImageSize> buffer;
  return std::string(buffer.data(), PackRecordImage(rec, buffer));
}

bool UnpackRecordImage(std::string_view packed, WireRecord& rec) noexcept {
  auto* img = reinterpret_cast<unsigned char*>(&rec);
  std::memset(img, 0, RecordSize);
  const auto* p = reinterpret_cast<const unsigned char*>(packed.data());
  const unsigned char* end = p + packed.size();
  if (p == end || *p++ != RecordImageFormat) return false;
  std::size_t at = 0;
  while (p != end) {
    const unsigned char token = *p++;
    std::size_t zeros = token >> 4, lit = token & 0x0F;
    std::size_t extra = 0;
    if (zeros == NibbleEscape) {
      if (!GetCount(p, end, extra)) return false;
      zeros += extra;
    }
    if (lit == NibbleEscape) {
      if (!GetCount(p, end, extra)) return false;
      lit += extra;
    }
    if (zeros > RecordSize - at) return false;
    at += zeros;
    if (lit > RecordSize - at || lit > static_cast<std::size_t>(end - p)) return false;
    std::memcpy(img + at, p, lit);
    at += lit;
    p += lit;
  }
  // The flags are C++ bools: any byte but 0 or 1 there is no record this side packed.
  for (std::size_t off : {offsetof(WireRecord, ResultOp), offsetof(WireRecord, Restart)})
    if (img[off] > 1) return false;
  for (std::size_t i = 0; i < MaxElement; ++i)
    if (img[offsetof(WireRecord, FL) + i] > 1) return false;
  return true;
}

}  // namespace telvaro
