// Fuzz target of the stored record image: whatever the bytes, unpacking reads only
// them; an image that unpacks packs again to one that unpacks to the same record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "records/RecordImageCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  WireRecord rec;
  if (!UnpackRecordImage({reinterpret_cast<const char*>(data), size}, rec)) return 0;
  const std::string again = PackRecordImage(rec);
  WireRecord back;
  if (again.size() > MaxPackedImageSize || !UnpackRecordImage(again, back) ||
      std::memcmp(&rec, &back, RecordSize) != 0)
    std::abort();
  return 0;
}
