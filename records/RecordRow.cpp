/*
 * Builds a history row: ColumnsOf fills the base part, then the sequence number, the ParamString
 * text and each flagged I/O element in ascending order are added.
 */
#include "records/RecordRow.h"

namespace telvaro {

RecordRow RowOf(std::uint64_t seq, const WireRecord& rec, bool dataFrame, UnixMs arrival) {
  RecordRow row;
  static_cast<RecordColumns&>(row) = ColumnsOf(rec, dataFrame, arrival);
  row.seq = seq;
  row.text.assign(rec.ParamString.view());
  for (int n = 1; n <= MaxElement; ++n)
    if (rec.Fl(n)) row.io.emplace_back(n, rec.Io(n));
  return row;
}

}  // namespace telvaro
