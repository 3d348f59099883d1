// The whole environment at once: the input's NUL-separated pieces are the values of the 60
// variables in record order (a missing piece leaves its variable unset). FromEnv must apply each
// rule, Validate must answer (success outside production), and RegistryRef must follow its rules.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/base64.h"
#include "internal/base/duration.h"
#include "internal/config/config.h"

namespace {

using config::Config;

// Ties a variable to the Config field it fills through a member pointer, so one loop can compare
// the parsed and default values of every row. A new duration setting is covered by adding a row.
struct DurationSetting {
  const char* variable;
  config::Duration Config::*field;
};
constexpr DurationSetting kDurations[] = {
    {"NODE_TTL", &Config::NodeTTL},
    {"CLAIM_TTL", &Config::ClaimTTL},
    {"BOOT_TIMEOUT", &Config::BootTimeout},
    {"WORKER_TICK", &Config::WorkerTick},
    {"POLL_TIMEOUT", &Config::PollTimeout},
    {"VANTREL_HEALTH_PROBE_INTERVAL", &Config::HealthProbeInterval},
    {"VANTREL_HEALTH_PROBE_TIMEOUT", &Config::HealthProbeTimeout},
    {"METRICS_COLLECT_INTERVAL", &Config::MetricsCollectInterval},
    {"METRICS_RETENTION", &Config::MetricsRetention},
    {"VANTREL_ALERT_MIN_INTERVAL", &Config::AlertMinInterval},
};

struct IntegerSetting {
  const char* variable;
  std::int64_t Config::*field;
};
constexpr IntegerSetting kIntegers[] = {
    {"MAX_ATTEMPTS", &Config::MaxAttempts},
    {"VANTREL_HEALTH_PROBE_FAILURES", &Config::HealthProbeFailures},
    {"RETENTION_TASKS_DAYS", &Config::TasksRetentionDays},
    {"RETENTION_DEPLOYMENTS_DAYS", &Config::DeploymentsRetentionDays},
    {"VANTREL_DB_PORT_BASE", &Config::DBPortBase},
    {"VANTREL_CACHE_PORT_BASE", &Config::CachePortBase},
    {"VANTREL_SECRETS_PORT_BASE", &Config::SecretsPortBase},
    {"VANTREL_S3_PORT_BASE", &Config::S3PortBase},
    {"VANTREL_S3_POOL_SIZE_MB", &Config::S3PoolSizeMB},
    {"VANTREL_REGISTRY_PORT", &Config::RegistryPort},
    {"VANTREL_REGISTRY_PORT_BASE", &Config::RegistryPortBase},
    {"VANTREL_REGISTRY_GC_GRACE_SECS", &Config::RegistryGCGraceSecs},
    {"VANTREL_REGISTRY_GC_UPLOAD_TTL_SECS", &Config::RegistryGCUploadTTL},
};

// The values FromEnv gives with every known variable unset; the expected result wherever an
// input's value is empty or does not parse.
Config defaults;

// Unset and empty both come back as an empty string, and the checks below expect the same result
// for both.
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An optional sign and decimal digits within the signed 64-bit range, in 128-bit arithmetic.
std::optional<std::int64_t> RefInteger(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Reached with nothing left for an empty value and for a lone sign.
  if (v.empty()) return std::nullopt;
  __int128 x = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + (c - '0');
    // Stopping above 2^63 after each digit keeps `x` far inside 128 bits however long the text is.
    // 2^63 itself must pass here because "-9223372036854775808" is valid; without the minus sign
    // the range check below refuses it.
    if (x > (__int128{1} << 63)) return std::nullopt;
  }
  if (neg) x = -x;
  if (x > INT64_MAX || x < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

bool AsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& s : config::kSettings) unsetenv(std::string(s.variable).c_str());
  defaults = config::FromEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  std::vector<std::string_view> pieces;
  // Two NULs in a row give an empty piece, so that variable is set but empty, while a trailing NUL
  // adds no piece. Input beyond the last variable is ignored.
  while (!rest.empty() && pieces.size() < config::kSettings.size()) {
    const std::size_t nul = rest.find('\0');
    pieces.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  // Every variable is either set or unset on each run, so no value survives from the previous
  // input.
  for (std::size_t i = 0; i < config::kSettings.size(); ++i) {
    const std::string name(config::kSettings[i].variable);
    if (i < pieces.size()) {
      setenv(name.c_str(), std::string(pieces[i]).c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  const Config cfg = config::FromEnv();
  const std::string what = fuzz::Show(fuzz::AsText(data, size));

  for (const auto& d : kDurations) {
    const std::string v = Get(d.variable);
    const auto want = v.empty() ? defaults.*d.field : base::ParseDuration(v).value_or(defaults.*d.field);
    FUZZ_CHECK(cfg.*d.field == want, std::string(d.variable) + " " + what);
  }
  for (const auto& n : kIntegers) {
    const std::string v = Get(n.variable);
    // No separate case for an empty value, since RefInteger already refuses it. "+5" gives 5,
    // "1e3" gives the default, and zero or negative numbers are taken as they are.
    FUZZ_CHECK(cfg.*n.field == RefInteger(v).value_or(defaults.*n.field), std::string(n.variable) + " " + what);
  }
  for (const auto& [variable, field] : {std::pair{"VANTREL_MASTER_KEY", &Config::MasterKey},
                                        std::pair{"VANTREL_MASTER_KEY_PREVIOUS", &Config::MasterKeyPrevious}}) {
    const std::string v = Get(variable);
    // A key that decodes as Base64 is stored decoded, and one that does not is stored as written.
    FUZZ_CHECK(cfg.*field == (v.empty() ? std::string() : base::Base64Decode(v).value_or(v)), what);
  }
  const std::string flag = Get("VANTREL_REGISTRY_ENABLED");
  std::string folded = flag;
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // "1" and "true" in any ASCII case enable the registry; "yes" or " true" leave it off.
  FUZZ_CHECK(cfg.RegistryEnabled == (flag == "1" || folded == "true"), what);
  // Checks the form of the entries only: trimmed, not empty and split at each comma.
  for (const std::string& dir : cfg.AllowOCIDirs) {
    FUZZ_CHECK(!dir.empty() && dir.find(',') == std::string::npos, what);
    FUZZ_CHECK(!AsciiSpace(dir.front()) && !AsciiSpace(dir.back()), what);
  }
  const std::string env = Get("VANTREL_ENV");
  FUZZ_CHECK(cfg.Env == (env.empty() ? "dev" : env), what);
  FUZZ_CHECK(!cfg.S3Versions.empty() && !cfg.DBVersions.empty() && !cfg.S3RetentionDays.empty(), what);

  const base::Status st = cfg.Validate();
  // In production either answer is accepted here; the call only has to return.
  if (cfg.Env != "prod") FUZZ_CHECK(st.has_value(), what);

  // The last piece, or the whole input when it has none, as an image reference.
  const std::string ref(pieces.empty() ? std::string_view() : pieces.back());
  const std::string pulled = cfg.RegistryRef(ref);
  // An empty RegistryHost is a prefix of every reference, so the reference then has to come back
  // unchanged.
  if (!cfg.RegistryEnabled || ref.starts_with("oci:") || ref.starts_with(cfg.RegistryHost)) {
    FUZZ_CHECK(pulled == ref, what);
  } else {
    FUZZ_CHECK(pulled.starts_with(cfg.RegistryHost + "/library/"), what);
    // 9 is the length of "/library/". What follows it must be the tail of the reference: "nginx:1"
    // fits both "nginx:1" and "docker.io/library/nginx:1".
    FUZZ_CHECK(ref.ends_with(pulled.substr(cfg.RegistryHost.size() + 9)), what);
  }
  return 0;
}
