#include "internal/scheduler/scheduler.h"

namespace scheduler {

base::Result<Scheduler> New(db::Pool* pool, const config::Config& cfg) {
  auto secrets = crypto::NewEnvelopeFromMode(cfg.KMSMode, cfg.MasterKey, cfg.MasterKeyPrevious, cfg.KMSBase,
                                             cfg.KMSToken, cfg.KMSKey);
  if (!secrets) return base::Fail(secrets.error());
  return Scheduler{cfg, pool, std::move(*secrets), &logging::Default()};
}

}  // namespace scheduler
