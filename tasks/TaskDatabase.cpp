/*
 * Shared by the task stores: the log line of an expired task, and the bound that applies to a new
 * task.
 */
#include "tasks/TaskDatabase.h"

#include "records/Text.h"

namespace telvaro {

std::string ExpiredLine(std::int64_t n, std::string_view id, std::int32_t offset, std::int32_t blkSize,
                        std::size_t bytes) {
  // A block size of zero or more means a file block; otherwise an offset of zero or more means an
  // acknowledgement; otherwise it is a command.
  const char* kind = blkSize >= 0 ? "file block" : offset >= 0 ? "acknowledgement" : "command";
  return "Removed expired task " + std::to_string(n) + " of " + DisplayText(id) + " (" + kind + ", " +
         std::to_string(bytes) + " bytes)";
}

int TaskBound(const TaskOptions& options, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize) noexcept {
  // (0,0,1024) and (-1,-1,-1) count against the bound; (1024,1,10) and (2048,-1,-1) do not.
  const bool counted = blkSize >= 0 ? blkNum == 0 : offset < 0;
  return counted ? options.maxPerTerminal : 0;
}

}  // namespace telvaro
