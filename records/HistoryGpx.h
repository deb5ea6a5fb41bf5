#pragma once
// A terminal's records as GPX 1.1: one track (`trk`) named after the terminal, one
// segment, a track point per valid position in order, with its altitude (`ele`, as
// sent), record time and satellites. Records without a valid position are left out.

#include <span>
#include <string>
#include <string_view>

#include "records/RecordRow.h"

namespace telvaro {

/// The GPX document for the records `rows` of `terminal` (Windows-1251, as sent).
std::string RenderRecordsGpx(std::string_view terminal, std::span<const RecordRow> rows);

/// `text` with the five XML special characters as references.
std::string XmlEscape(std::string_view text);

}  // namespace telvaro
