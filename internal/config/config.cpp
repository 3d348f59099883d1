// FromEnv: one parse rule per kind of setting, applied field by field.

#include "internal/config/config.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/duration.h"
#include "internal/base/utf8.h"
#include "internal/config/defaults.h"
#include "internal/config/json_maps.h"

namespace config {
namespace {

// The variable's value, or `def` when it is unset or empty. Never trimmed.
std::string getenv(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// The raw value; empty when unset.
std::string_view rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

Duration dur(const char* name, Duration def) {
  const std::string_view v = rawEnv(name);
  if (v.empty()) return def;
  return base::ParseDuration(v).value_or(def);
}

// An optional "+" or "-", then decimal digits only, within the signed 64-bit range.
std::int64_t intEnv(const char* name, std::int64_t def) {
  std::string_view v = rawEnv(name);
  const std::string_view digits = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? v.substr(1) : v;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return def;
  }
  if (v[0] == '+') v.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return def;
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// "true" in any letter case, or exactly "1". No letter outside ASCII folds to t, r, u or e, so an
// ASCII comparison is the full case-insensitive one.
bool boolEnv(const char* name) {
  const std::string_view v = rawEnv(name);
  return v == "1" || asciiEqualFold(v, "true");
}

// Unicode white space: the separators Zs, Zl and Zp and the white-space controls.
bool isSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85:
      return true;
    default:
      break;
  }
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// `s` without leading and trailing white space; bytes that are not valid UTF-8 count as text.
std::string_view trimSpace(std::string_view s) {
  std::size_t first = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::int32_t cp = -1;
    std::size_t n = base::Utf8SequenceAt(s, i, &cp);
    if (n == 0) {
      n = 1;
      cp = -1;
    }
    if (cp < 0 || !isSpace(cp)) {
      first = std::min(first, i);
      end = i + n;
    }
    i += n;
  }
  if (first >= end) return {};
  return s.substr(first, end - first);
}

std::vector<std::string> splitList(const char* name) {
  std::vector<std::string> out;
  std::string_view v = rawEnv(name);
  if (v.empty()) return out;
  while (true) {
    const std::size_t comma = v.find(',');
    const std::string_view piece = trimSpace(v.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// A catalog from the environment replaces the built-in one only when it decodes and is not empty.
std::map<std::string, std::string> catalog(const char* name, std::map<std::string, std::string> builtin) {
  const std::string_view v = rawEnv(name);
  if (v.empty()) return builtin;
  auto decoded = detail::decodeStringMap(v);
  if (!decoded || decoded->empty()) return builtin;
  return std::move(*decoded);
}

std::map<std::string, std::string> dbVersions() { return catalog("VANTREL_DB_VERSIONS", BuiltinDBVersions()); }
std::map<std::string, std::string> cacheVersions() {
  return catalog("VANTREL_CACHE_VERSIONS", BuiltinCacheVersions());
}
std::map<std::string, std::string> secretsVersions() {
  return catalog("VANTREL_SECRETS_VERSIONS", BuiltinSecretsVersions());
}
std::map<std::string, std::string> s3Versions() { return catalog("VANTREL_S3_VERSIONS", BuiltinS3Versions()); }

std::map<std::string, std::int64_t> s3Retention() {
  const std::string_view v = rawEnv("VANTREL_S3_RETENTION");
  if (v.empty()) return BuiltinS3Retention();
  auto decoded = detail::decodeIntMap(v);
  if (!decoded || decoded->empty()) return BuiltinS3Retention();
  return std::move(*decoded);
}

// No built-in plan: anything that does not decode gives the empty map; an empty object is kept.
std::map<std::string, std::string> vmNodeSubnets() {
  const std::string_view v = rawEnv("VANTREL_VM_NODE_SUBNETS");
  if (v.empty()) return {};
  return detail::decodeStringMap(v).value_or(std::map<std::string, std::string>{});
}

// Padded standard base64 when the value is that; otherwise the bytes of the value as they are.
std::string masterKeyBytes(std::string_view value) {
  if (value.empty()) return {};
  if (auto decoded = base::Base64Decode(value)) return std::move(*decoded);
  return std::string(value);
}

using std::chrono::hours;
using std::chrono::seconds;

}  // namespace

Config FromEnv() {
  Config c;
  c.Env = getenv("VANTREL_ENV", "dev");
  c.DatabaseURL = getenv("DATABASE_URL", kDevDatabaseURL);
  c.HTTPBind = getenv("HTTP_BIND", ":8080");
  c.InternalBind = getenv("INTERNAL_BIND", ":8081");
  c.BootstrapAPIKey = getenv("BOOTSTRAP_API_KEY", "");
  c.GatewayToken = getenv("GATEWAY_TOKEN", kDevGatewayToken);
  c.InstallToken = getenv("AGENT_INSTALL_TOKEN", kDevInstallToken);
  c.RouteDomain = getenv("ROUTE_DOMAIN", kDevRouteDomain);
  c.VMNetworkPool = getenv("VANTREL_VM_NETWORK_POOL", "10.240.0.0/16");
  c.VMNodeSubnets = vmNodeSubnets();
  c.PublicHost = getenv("VANTREL_PUBLIC_HOST", "");
  c.GitRoot = getenv("VANTREL_GIT_ROOT", "/var/lib/vantrel/git");
  c.AllowOCIDirs = splitList("VANTREL_API_ALLOW_OCI_DIRS");
  c.NodeTTL = dur("NODE_TTL", seconds(30));
  c.ClaimTTL = dur("CLAIM_TTL", seconds(60));
  c.BootTimeout = dur("BOOT_TIMEOUT", seconds(90));
  c.MaxAttempts = intEnv("MAX_ATTEMPTS", 3);
  c.WorkerTick = dur("WORKER_TICK", seconds(1));
  c.PollTimeout = dur("POLL_TIMEOUT", seconds(20));
  c.HealthProbeInterval = dur("VANTREL_HEALTH_PROBE_INTERVAL", seconds(10));
  c.HealthProbeTimeout = dur("VANTREL_HEALTH_PROBE_TIMEOUT", seconds(2));
  c.HealthProbeFailures = intEnv("VANTREL_HEALTH_PROBE_FAILURES", 3);
  c.TasksRetentionDays = intEnv("RETENTION_TASKS_DAYS", 7);
  c.DeploymentsRetentionDays = intEnv("RETENTION_DEPLOYMENTS_DAYS", 30);
  c.MetricsCollectInterval = dur("METRICS_COLLECT_INTERVAL", seconds(10));
  c.MetricsRetention = dur("METRICS_RETENTION", hours(24));
  c.DBVersions = dbVersions();
  c.DBBackupDir = getenv("VANTREL_DB_BACKUP_DIR", "/var/backups/vantrel/db");
  c.DBPortBase = intEnv("VANTREL_DB_PORT_BASE", 54320);
  c.CacheVersions = cacheVersions();
  c.CacheBackupDir = getenv("VANTREL_CACHE_BACKUP_DIR", "/var/backups/vantrel/cache");
  c.CachePortBase = intEnv("VANTREL_CACHE_PORT_BASE", 63920);
  c.SecretsVersions = secretsVersions();
  c.SecretsBackupDir = getenv("VANTREL_SECRETS_BACKUP_DIR", "/var/backups/vantrel/secrets");
  c.SecretsPortBase = intEnv("VANTREL_SECRETS_PORT_BASE", 64020);
  c.S3Versions = s3Versions();
  c.S3PortBase = intEnv("VANTREL_S3_PORT_BASE", 64120);
  c.S3PoolSizeMB = intEnv("VANTREL_S3_POOL_SIZE_MB", 10240);
  c.S3Region = getenv("VANTREL_S3_REGION", "br-mg-1");
  c.S3AdminBase = getenv("VANTREL_S3_ADMIN_BASE", "");
  c.S3RetentionDays = s3Retention();
  c.RegistryEnabled = boolEnv("VANTREL_REGISTRY_ENABLED");
  // Follows ROUTE_DOMAIN, read again here; the RouteDomain field is not consulted.
  c.RegistryHost = getenv("VANTREL_REGISTRY_HOST", "registry." + getenv("ROUTE_DOMAIN", kDevRouteDomain));
  c.RegistryBase = getenv("VANTREL_REGISTRY_BASE", "");
  c.RegistryPort = intEnv("VANTREL_REGISTRY_PORT", 5050);
  c.RegistryPortBase = intEnv("VANTREL_REGISTRY_PORT_BASE", 64220);
  c.RegistryHMACKey = getenv("VANTREL_REGISTRY_HMAC_KEY", "");
  c.RegistryImage = getenv("VANTREL_REGISTRY_IMAGE", kDevRegistryImage);
  c.RegistryCISecret = getenv("VANTREL_REGISTRY_CI_SECRET", "");
  c.RegistryGCGraceSecs = intEnv("VANTREL_REGISTRY_GC_GRACE_SECS", 300);
  c.RegistryGCUploadTTL = intEnv("VANTREL_REGISTRY_GC_UPLOAD_TTL_SECS", 3600);
  c.KMSMode = getenv("VANTREL_KMS", "env");
  c.KMSBase = getenv("VANTREL_KMS_URL", kCloudKMSBase);
  c.KMSToken = getenv("VANTREL_KMS_TOKEN", "");
  c.KMSKey = getenv("VANTREL_KMS_KEY", "");
  c.CertsDir = getenv("VANTREL_CERTS_DIR", "/var/lib/vantrel/certs");
  c.AlertWebhook = getenv("VANTREL_ALERT_WEBHOOK", "");
  c.AlertMinInterval = dur("VANTREL_ALERT_MIN_INTERVAL", hours(1));
  c.MasterKey = masterKeyBytes(rawEnv("VANTREL_MASTER_KEY"));
  c.MasterKeyPrevious = masterKeyBytes(rawEnv("VANTREL_MASTER_KEY_PREVIOUS"));
  return c;
}

}  // namespace config
