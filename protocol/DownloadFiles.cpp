/*
 * Builds and recognises the names of files that terminals send: a terminal number, an underscore,
 * then a type name. MakeFileName refuses any ID that is not a terminal number. IsDownloadFileName
 * accepts a name only when its tail matches a name in FileTypeName's table, so both functions
 * follow that one table.
 */
#include "protocol/DownloadFiles.h"

#include <stdexcept>

namespace telvaro {
namespace {

// A lone "-" fails because nothing is left once the prefix is removed: "-12" passes, while "-" and
// "1a" fail.
bool IsTerminalNumber(std::string_view id) noexcept {
  if (!id.empty() && id.front() == '-') id.remove_prefix(1);
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view FileTypeName(std::uint8_t ftype) noexcept {
  switch (ftype) {
    case 1: return "conf.cfg";
    case 11: return "accel.apr";
    case 12: return "track.ppr";
    case 13: return "raw.rpr";
    case 14: return "blackbox.bbx";
    case 15: return "errorlog.txt";
    case FileTypeRTK: return "RTK.rtk";
    default: return ".bin";
  }
}

std::string MakeFileName(std::string_view downloadDir, std::string_view id, std::uint8_t ftype) {
  if (!IsTerminalNumber(id))
    throw std::invalid_argument("refused file name for terminal ID '" + std::string(id) + "'");
  std::string name(downloadDir);
  name.append(id);
  name.push_back('_');
  name.append(FileTypeName(ftype));
  return name;
}

bool IsDownloadFileName(std::string_view name) noexcept {
  // No type name holds "_": the last one ends the terminal's ID.
  const auto cut = name.rfind('_');
  if (cut == std::string_view::npos || !IsTerminalNumber(name.substr(0, cut))) return false;
  const std::string_view type = name.substr(cut + 1);
  // Tries every byte value, and every unlisted type maps to ".bin", so "123_.bin" is accepted.
  for (int t = 0; t <= 255; ++t)
    if (type == FileTypeName(static_cast<std::uint8_t>(t))) return true;
  return false;
}

}  // namespace telvaro
