// Settings of the control plane: the Config record read once from the environment by FromEnv, the
// rewriting of image references for the private registry, and the production rules of Validate.
// A finished Config is immutable and may be copied and read from any thread; FromEnv and Validate
// read the process environment and must not race with anything that changes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace config {

using Duration = std::chrono::nanoseconds;  // signed 64-bit count of nanoseconds

// Built-in development values. Each is the default of its setting, and Validate refuses the
// secrets among them in production.
inline constexpr std::string_view kDevDatabaseURL = "postgres://vantrel:vantrel@localhost:5432/vantrel";
inline constexpr std::string_view kDevGatewayToken = "dev-gateway-token";
inline constexpr std::string_view kDevInstallToken = "dev-install-token";
inline constexpr std::string_view kDevRouteDomain = "vantrel.localhost";
// "registry." followed by the development route domain.
inline constexpr std::string_view kDevRegistryHost = "registry.vantrel.localhost";
// Fixed: follows neither ROUTE_DOMAIN nor VANTREL_REGISTRY_HOST.
inline constexpr std::string_view kDevRegistryImage = "registry.vantrel.localhost/platform/registry:1";
inline constexpr std::string_view kDockerHubHost = "docker.io";
inline constexpr std::string_view kGitHubRegistryHost = "ghcr.io";
inline constexpr std::string_view kCloudKMSBase = "https://cloudkms.googleapis.com/v1";

static_assert(kDevRegistryHost.substr(0, 9) == "registry." && kDevRegistryHost.substr(9) == kDevRouteDomain);
static_assert(kDevRegistryImage.substr(0, kDevRegistryHost.size()) == kDevRegistryHost &&
              kDevRegistryImage.substr(kDevRegistryHost.size()) == "/platform/registry:1");

struct Config {
  std::string Env;
  std::string DatabaseURL;
  std::string HTTPBind;
  std::string InternalBind;
  std::string BootstrapAPIKey;
  std::string GatewayToken;
  std::string InstallToken;
  std::string RouteDomain;
  std::string VMNetworkPool;
  std::map<std::string, std::string> VMNodeSubnets;  // node host name -> IPv4 subnet (CIDR)
  std::string PublicHost;
  std::string GitRoot;
  std::vector<std::string> AllowOCIDirs;
  Duration NodeTTL{};
  Duration ClaimTTL{};
  Duration BootTimeout{};
  std::int64_t MaxAttempts = 0;
  Duration WorkerTick{};
  Duration PollTimeout{};
  Duration HealthProbeInterval{};
  Duration HealthProbeTimeout{};
  std::int64_t HealthProbeFailures = 0;
  std::int64_t TasksRetentionDays = 0;
  std::int64_t DeploymentsRetentionDays = 0;
  Duration MetricsCollectInterval{};
  Duration MetricsRetention{};
  std::map<std::string, std::string> DBVersions;  // version -> full image reference
  std::string DBBackupDir;
  std::int64_t DBPortBase = 0;
  std::map<std::string, std::string> CacheVersions;
  std::string CacheBackupDir;
  std::int64_t CachePortBase = 0;
  std::map<std::string, std::string> SecretsVersions;
  std::string SecretsBackupDir;
  std::int64_t SecretsPortBase = 0;
  std::map<std::string, std::string> S3Versions;  // the S3 catalog
  std::int64_t S3PortBase = 0;
  std::int64_t S3PoolSizeMB = 0;
  std::string S3Region;
  std::string S3AdminBase;
  std::map<std::string, std::int64_t> S3RetentionDays;
  bool RegistryEnabled = false;
  std::string RegistryHost;
  std::string RegistryBase;
  std::int64_t RegistryPort = 0;
  std::int64_t RegistryPortBase = 0;
  std::string RegistryHMACKey;
  std::string RegistryImage;
  std::string RegistryCISecret;
  std::int64_t RegistryGCGraceSecs = 0;   // seconds
  std::int64_t RegistryGCUploadTTL = 0;   // seconds
  std::string KMSMode;
  std::string KMSBase;
  std::string KMSToken;
  std::string KMSKey;
  std::string CertsDir;
  std::string AlertWebhook;
  Duration AlertMinInterval{};
  std::string MasterKey;          // raw key bytes
  std::string MasterKeyPrevious;  // raw key bytes

  // The reference to pull `ref` through the private registry: unchanged when the registry is off,
  // for "oci:" references and for references already beginning with RegistryHost; otherwise
  // RegistryHost + "/library/" + the reference without its first path element.
  std::string RegistryRef(std::string_view ref) const;

  // Success unless Env is "prod" and a production rule fails; the error names the variable to fix.
  // Also reads VANTREL_VM_NETWORK_POOL from the environment.
  base::Status Validate() const;
};

// Reads every setting from the environment; unset, empty or malformed values take their defaults.
// Never fails.
Config FromEnv();

// The settings in record order: field name and the environment variable that sets it.
struct Setting {
  std::string_view field;
  std::string_view variable;
};
inline constexpr std::array<Setting, 60> kSettings{{
    {"Env", "VANTREL_ENV"},
    {"DatabaseURL", "DATABASE_URL"},
    {"HTTPBind", "HTTP_BIND"},
    {"InternalBind", "INTERNAL_BIND"},
    {"BootstrapAPIKey", "BOOTSTRAP_API_KEY"},
    {"GatewayToken", "GATEWAY_TOKEN"},
    {"InstallToken", "AGENT_INSTALL_TOKEN"},
    {"RouteDomain", "ROUTE_DOMAIN"},
    {"VMNetworkPool", "VANTREL_VM_NETWORK_POOL"},
    {"VMNodeSubnets", "VANTREL_VM_NODE_SUBNETS"},
    {"PublicHost", "VANTREL_PUBLIC_HOST"},
    {"GitRoot", "VANTREL_GIT_ROOT"},
    {"AllowOCIDirs", "VANTREL_API_ALLOW_OCI_DIRS"},
    {"NodeTTL", "NODE_TTL"},
    {"ClaimTTL", "CLAIM_TTL"},
    {"BootTimeout", "BOOT_TIMEOUT"},
    {"MaxAttempts", "MAX_ATTEMPTS"},
    {"WorkerTick", "WORKER_TICK"},
    {"PollTimeout", "POLL_TIMEOUT"},
    {"HealthProbeInterval", "VANTREL_HEALTH_PROBE_INTERVAL"},
    {"HealthProbeTimeout", "VANTREL_HEALTH_PROBE_TIMEOUT"},
    {"HealthProbeFailures", "VANTREL_HEALTH_PROBE_FAILURES"},
    {"TasksRetentionDays", "RETENTION_TASKS_DAYS"},
    {"DeploymentsRetentionDays", "RETENTION_DEPLOYMENTS_DAYS"},
    {"MetricsCollectInterval", "METRICS_COLLECT_INTERVAL"},
    {"MetricsRetention", "METRICS_RETENTION"},
    {"DBVersions", "VANTREL_DB_VERSIONS"},
    {"DBBackupDir", "VANTREL_DB_BACKUP_DIR"},
    {"DBPortBase", "VANTREL_DB_PORT_BASE"},
    {"CacheVersions", "VANTREL_CACHE_VERSIONS"},
    {"CacheBackupDir", "VANTREL_CACHE_BACKUP_DIR"},
    {"CachePortBase", "VANTREL_CACHE_PORT_BASE"},
    {"SecretsVersions", "VANTREL_SECRETS_VERSIONS"},
    {"SecretsBackupDir", "VANTREL_SECRETS_BACKUP_DIR"},
    {"SecretsPortBase", "VANTREL_SECRETS_PORT_BASE"},
    {"S3Versions", "VANTREL_S3_VERSIONS"},
    {"S3PortBase", "VANTREL_S3_PORT_BASE"},
    {"S3PoolSizeMB", "VANTREL_S3_POOL_SIZE_MB"},
    {"S3Region", "VANTREL_S3_REGION"},
    {"S3AdminBase", "VANTREL_S3_ADMIN_BASE"},
    {"S3RetentionDays", "VANTREL_S3_RETENTION"},
    {"RegistryEnabled", "VANTREL_REGISTRY_ENABLED"},
    {"RegistryHost", "VANTREL_REGISTRY_HOST"},
    {"RegistryBase", "VANTREL_REGISTRY_BASE"},
    {"RegistryPort", "VANTREL_REGISTRY_PORT"},
    {"RegistryPortBase", "VANTREL_REGISTRY_PORT_BASE"},
    {"RegistryHMACKey", "VANTREL_REGISTRY_HMAC_KEY"},
    {"RegistryImage", "VANTREL_REGISTRY_IMAGE"},
    {"RegistryCISecret", "VANTREL_REGISTRY_CI_SECRET"},
    {"RegistryGCGraceSecs", "VANTREL_REGISTRY_GC_GRACE_SECS"},
    {"RegistryGCUploadTTL", "VANTREL_REGISTRY_GC_UPLOAD_TTL_SECS"},
    {"KMSMode", "VANTREL_KMS"},
    {"KMSBase", "VANTREL_KMS_URL"},
    {"KMSToken", "VANTREL_KMS_TOKEN"},
    {"KMSKey", "VANTREL_KMS_KEY"},
    {"CertsDir", "VANTREL_CERTS_DIR"},
    {"AlertWebhook", "VANTREL_ALERT_WEBHOOK"},
    {"AlertMinInterval", "VANTREL_ALERT_MIN_INTERVAL"},
    {"MasterKey", "VANTREL_MASTER_KEY"},
    {"MasterKeyPrevious", "VANTREL_MASTER_KEY_PREVIOUS"},
}};

}  // namespace config
