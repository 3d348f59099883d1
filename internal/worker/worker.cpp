#include "internal/worker/worker.h"

namespace worker {

base::Result<Worker> New(db::Pool* pool, logging::Logger* log, const config::Config& cfg) {
  auto sched = scheduler::New(pool, cfg);
  if (!sched) return base::Fail(sched.error());
  auto secrets = crypto::NewEnvelopeFromMode(cfg.KMSMode, cfg.MasterKey, cfg.MasterKeyPrevious, cfg.KMSBase,
                                             cfg.KMSToken, cfg.KMSKey);
  if (!secrets) return base::Fail(secrets.error());
  return Worker(cfg, pool, std::move(*sched), std::move(*secrets), log);
}

}  // namespace worker
