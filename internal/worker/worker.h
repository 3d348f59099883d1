// The Worker record and the work it does: CreateS3HA records a three-member HA S3 cluster in one
// transaction. Built once by New, never changed; one thread at a time.
#pragma once

#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/log/log.h"
#include "internal/scheduler/scheduler.h"

namespace worker {

class Worker {
 public:
  // Writes the desired state of a three-member HA S3 cluster, or nothing when one exists already.
  base::Status CreateS3HA(const base::Context& ctx) const;

 private:
  friend base::Result<Worker> New(db::Pool* pool, logging::Logger* log, const config::Config& cfg);
  Worker(config::Config cfg, db::Pool* pool, scheduler::Scheduler scheduler, std::optional<crypto::Envelope> secrets,
         logging::Logger* log)
      : cfg(std::move(cfg)), pool(pool), scheduler(std::move(scheduler)), secrets(std::move(secrets)), log(log) {}

  config::Config cfg;
  db::Pool* pool;  // owned by the command run
  scheduler::Scheduler scheduler;
  std::optional<crypto::Envelope> secrets;  // none in env mode without a master key
  logging::Logger* log;
};

// Builds the scheduler first, then the worker's own envelope; either error is returned unchanged.
base::Result<Worker> New(db::Pool* pool, logging::Logger* log, const config::Config& cfg);

}  // namespace worker
