#pragma once
// A compact, lossless encoding of the 2696-byte record image for storage. The image is
// mostly zero (unused I/O slots and flags, gaps, short strings' unused bytes), so it is
// kept as runs: a count of zero bytes to skip, then the bytes that follow as they are.
//
// Layout: one format byte (1), then tokens until the input ends. A token is one byte,
// zero-run count in the high nibble and literal count in the low nibble; a nibble of 15
// is followed by a LEB128 number added to it (zero run first, then literal); then the
// literal bytes. Bytes after the last token are zero.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "records/TerminalRecord.h"

namespace telvaro {

/// The format byte of images packed by PackRecordImage.
inline constexpr unsigned char RecordImageFormat = 1;
/// No image packs to more than this. A token after the first skips at least two zeros,
/// which pay for its byte and one count byte; only a literal of 143 bytes or more needs
/// a second count byte (at most 19 of them fit in a record), and the format byte and
/// the first token add at most 4.
inline constexpr std::size_t MaxPackedImageSize = RecordSize + 32;

/// Writes the packed form of `rec` to `out` and returns its size; every byte of the
/// record, gaps included, is kept.
std::size_t PackRecordImage(const WireRecord& rec, std::span<char, MaxPackedImageSize> out) noexcept;
/// The packed form of `rec` as a string of its exact size.
std::string PackRecordImage(const WireRecord& rec);

/// Fills `rec` from a packed image. Returns false, leaving `rec` zeroed or partly
/// filled, when `packed` is not an image of a record (unknown format byte, counts past
/// the record's end, a cut token, a flag byte other than 0 or 1); reads nothing past
/// `packed`.
bool UnpackRecordImage(std::string_view packed, WireRecord& rec) noexcept;

}  // namespace telvaro
