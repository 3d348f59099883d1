// The Scheduler record: its own copy of the settings, the shared database pool, its own secret
// envelope (or none in env mode without a master key) and the process-wide logger. Built once,
// never changed.
#pragma once

#include <optional>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/log/log.h"

namespace scheduler {

struct Scheduler {
  config::Config cfg;
  db::Pool* pool;  // owned by the command run
  std::optional<crypto::Envelope> secrets;
  logging::Logger* log;
};

// Builds the scheduler's envelope from the key-management settings; its error is returned unchanged.
base::Result<Scheduler> New(db::Pool* pool, const config::Config& cfg);

}  // namespace scheduler
