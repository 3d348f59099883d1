// s3-ha: records the desired state of a three-member HA S3 cluster in the control-plane database.
// Takes no arguments; settings come from the environment. One log line, exit status 0 or 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/log/log.h"
#include "internal/worker/worker.h"

namespace {

// A failed run ends right after its log line: nothing is closed or released first.
[[noreturn]] void exitFailed() {
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  const auto ctx = base::Context::WithTimeout(std::chrono::seconds(30));
  logging::Logger& log = logging::Default();

  const config::Config cfg = config::FromEnv();
  if (!cfg.Validate()) {
    log.Error("invalid operator configuration");
    exitFailed();
  }

#ifdef S3HA_SERIAL_STATEMENTS
  // s3-ha-serial, the latency benchmark's baseline: the same statements, one round trip each.
  auto pool = db::Pool::New(cfg.DatabaseURL, db::PoolOptions{.pipeline = false});
#else
  auto pool = db::Pool::New(cfg.DatabaseURL);
#endif
  if (!pool) {
    log.Error("operator database unavailable");
    exitFailed();
  }

  auto w = worker::New(pool->get(), &log, cfg);
  const base::Status created = w ? w->CreateS3HA(ctx) : base::Status(std::unexpected(w.error()));
  if (!created) {
    log.Error("HA pool creation failed", {{"reason", created.error().message()}});
    exitFailed();
  }

  log.Info("three-member S3 HA desired state committed; existing pool preserved");
  (*pool)->Close();
  return 0;
}
