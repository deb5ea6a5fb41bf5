// Fuzz target of the stored terminal blocks: whatever the bytes, decoding reads only
// them and fails without leaving records behind; the records of a block that decodes
// build a block that decodes to the same records.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "recordlog/TerminalBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  std::vector<BlockRecord> records;
  if (!DecodeTerminalBlock({reinterpret_cast<const char*>(data), size}, records)) {
    if (!records.empty()) std::abort();
    return 0;
  }
  TerminalBlockBuilder again;
  for (const BlockRecord& r : records) again.Add(r.time, r.seq, r.arrival, r.dataFrame, r.image);
  std::vector<BlockRecord> back;
  if (!DecodeTerminalBlock(again.Bytes(), back) || back.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < back.size(); ++i)
    if (back[i].time != records[i].time || back[i].seq != records[i].seq || back[i].arrival != records[i].arrival ||
        back[i].dataFrame != records[i].dataFrame || back[i].image != records[i].image)
      std::abort();
  return 0;
}
