// LogSummary: counts of a log's records by kind, and what the next open
// would replay from it (the transactions committed after its last
// Checkpoint record).
#pragma once

#include <cstdint>
#include <vector>

#include "velto/log_view.h"

namespace velto {

struct LogSummary {
  uint64_t begin = 0, sql = 0, commit = 0, rollback = 0, checkpoint = 0;
  uint64_t replay_txns = 0;        // committed after the last Checkpoint record
  uint64_t replay_statements = 0;  // their Sql records
};

LogSummary summarize_log(const std::vector<LogFrame>& frames);

}  // namespace velto
