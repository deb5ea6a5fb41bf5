/*
 * Builds a zeroed record stamped with the local time, and tells which parameter codes carry text
 * values.
 */
#include "records/TerminalRecord.h"

#include <cstring>

namespace telvaro {

TerminalRecord::TerminalRecord() noexcept {
  std::memset(&Rec, 0, sizeof Rec);
  Rec.RecTime = NowLocal();
}

bool TerminalRecord::IsString(int code) noexcept {
  switch (code) {
    case 101: case 151: case 200: case 201: case 238: case 242: case 293:
    case 340: case 341: case 345: case 411:
      return true;
    default:
      // Codes not listed above are text only inside these ranges: 212 and 273 are text, while 214
      // is not.
      return (code >= 211 && code <= 213) || (code >= 231 && code <= 235) ||
             (code >= 245 && code <= 247) || (code >= 261 && code <= 264) ||
             (code >= 271 && code <= 274);
  }
}

}  // namespace telvaro
