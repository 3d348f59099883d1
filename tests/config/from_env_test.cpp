#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/defaults.h"
#include "tests/config/env_fixture.h"

namespace config_test {
namespace {

using namespace std::chrono_literals;
using config::Config;
using config::FromEnv;
using StringMap = std::map<std::string, std::string>;

std::string show(const std::string& s) { return s; }
std::string show(config::Duration d) { return std::to_string(d.count()) + "ns"; }
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += s + "|";
  return out + "]";
}
template <class V>
std::string show(const std::map<std::string, V>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += k + "=" + show(v) + "|";
  return out + "}";
}

// Every field of the record, in record order, as text.
std::vector<std::string> render(const Config& c) {
  return {show(c.Env), show(c.DatabaseURL), show(c.HTTPBind), show(c.InternalBind), show(c.BootstrapAPIKey),
          show(c.GatewayToken), show(c.InstallToken), show(c.RouteDomain), show(c.VMNetworkPool),
          show(c.VMNodeSubnets), show(c.PublicHost), show(c.GitRoot), show(c.AllowOCIDirs), show(c.NodeTTL),
          show(c.ClaimTTL), show(c.BootTimeout), show(c.MaxAttempts), show(c.WorkerTick), show(c.PollTimeout),
          show(c.HealthProbeInterval), show(c.HealthProbeTimeout), show(c.HealthProbeFailures),
          show(c.TasksRetentionDays), show(c.DeploymentsRetentionDays), show(c.MetricsCollectInterval),
          show(c.MetricsRetention), show(c.DBVersions), show(c.DBBackupDir), show(c.DBPortBase),
          show(c.CacheVersions), show(c.CacheBackupDir), show(c.CachePortBase), show(c.SecretsVersions),
          show(c.SecretsBackupDir), show(c.SecretsPortBase), show(c.S3Versions), show(c.S3PortBase),
          show(c.S3PoolSizeMB), show(c.S3Region), show(c.S3AdminBase), show(c.S3RetentionDays),
          show(c.RegistryEnabled), show(c.RegistryHost), show(c.RegistryBase), show(c.RegistryPort),
          show(c.RegistryPortBase), show(c.RegistryHMACKey), show(c.RegistryImage), show(c.RegistryCISecret),
          show(c.RegistryGCGraceSecs), show(c.RegistryGCUploadTTL), show(c.KMSMode), show(c.KMSBase),
          show(c.KMSToken), show(c.KMSKey), show(c.CertsDir), show(c.AlertWebhook), show(c.AlertMinInterval),
          show(c.MasterKey), show(c.MasterKeyPrevious)};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using FromEnvTest = EnvTest;

TEST_F(FromEnvTest, DefaultsWhenNothingIsSet) {
  const Config c = FromEnv();
  EXPECT_EQ(c.Env, "dev");
  EXPECT_EQ(c.DatabaseURL, "postgres://vantrel:vantrel@localhost:5432/vantrel");
  EXPECT_EQ(c.HTTPBind, ":8080");
  EXPECT_EQ(c.InternalBind, ":8081");
  EXPECT_EQ(c.BootstrapAPIKey, "");
  EXPECT_EQ(c.GatewayToken, "dev-gateway-token");
  EXPECT_EQ(c.InstallToken, "dev-install-token");
  EXPECT_EQ(c.RouteDomain, "vantrel.localhost");
  EXPECT_EQ(c.VMNetworkPool, "10.240.0.0/16");
  EXPECT_TRUE(c.VMNodeSubnets.empty());
  EXPECT_EQ(c.PublicHost, "");
  EXPECT_EQ(c.GitRoot, "/var/lib/vantrel/git");
  EXPECT_TRUE(c.AllowOCIDirs.empty());
  EXPECT_EQ(c.NodeTTL, 30s);
  EXPECT_EQ(c.ClaimTTL, 60s);
  EXPECT_EQ(c.BootTimeout, 90s);
  EXPECT_EQ(c.MaxAttempts, 3);
  EXPECT_EQ(c.WorkerTick, 1s);
  EXPECT_EQ(c.PollTimeout, 20s);
  EXPECT_EQ(c.HealthProbeInterval, 10s);
  EXPECT_EQ(c.HealthProbeTimeout, 2s);
  EXPECT_EQ(c.HealthProbeFailures, 3);
  EXPECT_EQ(c.TasksRetentionDays, 7);
  EXPECT_EQ(c.DeploymentsRetentionDays, 30);
  EXPECT_EQ(c.MetricsCollectInterval, 10s);
  EXPECT_EQ(c.MetricsRetention, 24h);
  EXPECT_EQ(c.DBVersions, (StringMap{{"18", "docker.io/library/postgres:18"},
                                     {"17", "docker.io/library/postgres:17"},
                                     {"16", "docker.io/library/postgres:16"}}));
  EXPECT_EQ(c.DBBackupDir, "/var/backups/vantrel/db");
  EXPECT_EQ(c.DBPortBase, 54320);
  EXPECT_EQ(c.CacheVersions, (StringMap{{"8", "docker.io/valkey/valkey:8"}}));
  EXPECT_EQ(c.CacheBackupDir, "/var/backups/vantrel/cache");
  EXPECT_EQ(c.CachePortBase, 63920);
  EXPECT_EQ(c.SecretsVersions,
            (StringMap{{"2", "ghcr.io/openbao/openbao@sha256:"
                             "5b2486ab0fb90bbc788cc345b0a08616dfb375873ee8be5df3a2fd4d378a67e0"}}));
  EXPECT_EQ(c.SecretsBackupDir, "/var/backups/vantrel/secrets");
  EXPECT_EQ(c.SecretsPortBase, 64020);
  EXPECT_EQ(c.S3Versions, (StringMap{{"2.3", "docker.io/dxflrs/garage:v2.3.0"}}));
  EXPECT_EQ(c.S3PortBase, 64120);
  EXPECT_EQ(c.S3PoolSizeMB, 10240);
  EXPECT_EQ(c.S3Region, "br-mg-1");
  EXPECT_EQ(c.S3AdminBase, "");
  EXPECT_EQ(c.S3RetentionDays, (std::map<std::string, std::int64_t>{{"db", 30}, {"cache", 14}, {"pitr", 7}, {"cp", 30}}));
  EXPECT_FALSE(c.RegistryEnabled);
  EXPECT_EQ(c.RegistryHost, "registry.vantrel.localhost");
  EXPECT_EQ(c.RegistryBase, "");
  EXPECT_EQ(c.RegistryPort, 5050);
  EXPECT_EQ(c.RegistryPortBase, 64220);
  EXPECT_EQ(c.RegistryHMACKey, "");
  EXPECT_EQ(c.RegistryImage, "registry.vantrel.localhost/platform/registry:1");
  EXPECT_EQ(c.RegistryCISecret, "");
  EXPECT_EQ(c.RegistryGCGraceSecs, 300);
  EXPECT_EQ(c.RegistryGCUploadTTL, 3600);
  EXPECT_EQ(c.KMSMode, "env");
  EXPECT_EQ(c.KMSBase, "https://cloudkms.googleapis.com/v1");
  EXPECT_EQ(c.KMSToken, "");
  EXPECT_EQ(c.KMSKey, "");
  EXPECT_EQ(c.CertsDir, "/var/lib/vantrel/certs");
  EXPECT_EQ(c.AlertWebhook, "");
  EXPECT_EQ(c.AlertMinInterval, 1h);
  EXPECT_EQ(c.MasterKey, "");
  EXPECT_EQ(c.MasterKeyPrevious, "");
}

TEST_F(FromEnvTest, EmptyValueIsUnset) {
  const std::vector<std::string> unset = render(FromEnv());
  for (const auto& s : config::kSettings) Set(std::string(s.variable), "");
  EXPECT_EQ(render(FromEnv()), unset);
}

// Each variable reaches its own field and no other (ROUTE_DOMAIN also moves the RegistryHost
// default), which pins both the variable names and the record order.
TEST_F(FromEnvTest, EachVariableSetsItsField) {
  const std::vector<std::string> base = render(FromEnv());
  ASSERT_EQ(base.size(), config::kSettings.size());
  const std::map<std::string, std::string> samples = {
      {"VANTREL_VM_NODE_SUBNETS", R"({"n":"10.0.0.0/24"})"},
      {"VANTREL_API_ALLOW_OCI_DIRS", "a,b"},
      {"VANTREL_DB_VERSIONS", R"({"9":"h/p:9"})"},
      {"VANTREL_CACHE_VERSIONS", R"({"9":"h/p:9"})"},
      {"VANTREL_SECRETS_VERSIONS", R"({"9":"h/p:9"})"},
      {"VANTREL_S3_VERSIONS", R"({"9":"h/p:9"})"},
      {"VANTREL_S3_RETENTION", R"({"db":1})"},
      {"VANTREL_REGISTRY_ENABLED", "true"},
      {"VANTREL_MASTER_KEY", "AAAA"},
      {"VANTREL_MASTER_KEY_PREVIOUS", "AAAA"},
  };
  // The fields that setting `name` to `value` changes.
  const auto changedBy = [&](const std::string& name, const std::string& value) {
    Set(name, value);
    const std::vector<std::string> got = render(FromEnv());
    Unset(name);
    std::vector<std::size_t> changed;
    for (std::size_t j = 0; j < got.size(); ++j) {
      if (got[j] != base[j]) changed.push_back(j);
    }
    return changed;
  };
  for (std::size_t i = 0; i < config::kSettings.size(); ++i) {
    const std::string name(config::kSettings[i].variable);
    std::vector<std::size_t> changed;
    if (samples.contains(name)) {
      changed = changedBy(name, samples.at(name));
    } else {
      // "7m" is a text and a duration but no integer; "12345" is an integer but no duration.
      changed = changedBy(name, "7m");
      if (changed.empty()) changed = changedBy(name, "12345");
    }
    std::vector<std::size_t> want = {i};
    if (name == "ROUTE_DOMAIN") want.push_back(42);  // RegistryHost is the 43rd field
    EXPECT_EQ(changed, want) << name;
  }
}

TEST_F(FromEnvTest, TextIsTakenAsIs) {
  Set("VANTREL_S3_REGION", " ");
  Set("VANTREL_ENV", " prod ");
  Set("BOOTSTRAP_API_KEY", "k\xff\x01");
  const Config c = FromEnv();
  EXPECT_EQ(c.S3Region, " ");
  EXPECT_EQ(c.Env, " prod ");
  EXPECT_EQ(c.BootstrapAPIKey, "k\xff\x01");
}

TEST_F(FromEnvTest, DurationRule) {
  const struct {
    std::string value;
    config::Duration want;
  } cases[] = {
      {"45s", 45s}, {"1h30m", 90min}, {"0", 0s}, {"-5s", -5s}, {"+2m", 2min}, {"300ms", 300ms},
      {"-1.5h", -90min}, {"1us", 1us}, {"1\xC2\xB5s", 1us}, {"1\xCE\xBCs", 1us},
      {"45", 30s}, {"abc", 30s}, {"4 5s", 30s}, {" 45s", 30s}, {"45s ", 30s}, {"1d", 30s},
      {"9999999999h", 30s}, {"0s", 0s}, {"00", 30s},
  };
  for (const auto& tc : cases) {
    Set("NODE_TTL", tc.value);
    EXPECT_EQ(FromEnv().NodeTTL, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, IntegerRule) {
  const struct {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"+5", 5}, {"-1", -1}, {"0", 0}, {"007", 7}, {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 3}, {"-9223372036854775809", 3}, {"+-5", 3}, {"-+5", 3}, {"++5", 3},
      {"5.0", 3}, {"0x10", 3}, {" 5", 3}, {"5 ", 3}, {"+", 3}, {"-", 3}, {"1_000", 3}, {"1e3", 3},
      {"\xd9\xa3", 3},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& tc : cases) {
    Set("MAX_ATTEMPTS", tc.value);
    EXPECT_EQ(FromEnv().MaxAttempts, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, FlagRule) {
  const struct {
    std::string value;
    bool want;
  } cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true}, {"1", true},
      {"yes", false}, {"on", false}, {"01", false}, {"t", false}, {" true", false}, {"true ", false},
      {"false", false}, {"0", false}, {"truee", false},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_REGISTRY_ENABLED", tc.value);
    EXPECT_EQ(FromEnv().RegistryEnabled, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, ListRule) {
  using List = std::vector<std::string>;
  const struct {
    std::string value;
    List want;
  } cases[] = {
      {"  /a  ,   , /b ,", {"/a", "/b"}},
      {"/a", {"/a"}},
      {",,,", {}},
      {" ", {}},
      {"b,a,b", {"b", "a", "b"}},
      {"\t/a\n,\v/b\f\r", {"/a", "/b"}},
      // NO-BREAK SPACE, NEXT LINE, LINE SEPARATOR, IDEOGRAPHIC SPACE are trimmed; ZERO WIDTH SPACE is not.
      {"\xC2\xA0/a\xC2\x85,\xE2\x80\xA8/b\xE3\x80\x80", {"/a", "/b"}},
      {"\xE2\x80\x8B/a", {"\xE2\x80\x8B/a"}},
      {" a b ", {"a b"}},
      {" \xff ", {"\xff"}},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_API_ALLOW_OCI_DIRS", tc.value);
    EXPECT_EQ(FromEnv().AllowOCIDirs, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, CatalogRule) {
  const StringMap builtin = config::BuiltinS3Versions();
  const struct {
    std::string value;
    StringMap want;
  } cases[] = {
      {R"({"3.0":"docker.io/dxflrs/garage:v3.0.0"})", {{"3.0", "docker.io/dxflrs/garage:v3.0.0"}}},
      {R"({"3.0":null})", {{"3.0", ""}}},
      {R"({"3.0":"a","3.0":"b"})", {{"3.0", "b"}}},
      {"{}", builtin},
      {"null", builtin},
      {R"(["docker.io/x:1"])", builtin},
      {R"({"3.0":3})", builtin},
      {R"({"3.0":"a","3.1":true})", builtin},
      {R"({"3.0":["a"]})", builtin},
      {R"({"3.0":{"a":"b"}})", builtin},
      {R"({"3.0":"a")", builtin},
      {"not json", builtin},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_S3_VERSIONS", tc.value);
    EXPECT_EQ(FromEnv().S3Versions, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, EveryCatalogFollowsItsVariable) {
  const StringMap one = {{"x", "h/p:x"}};
  Set("VANTREL_DB_VERSIONS", R"({"x":"h/p:x"})");
  Set("VANTREL_CACHE_VERSIONS", R"({"x":"h/p:x"})");
  Set("VANTREL_SECRETS_VERSIONS", R"({"x":"h/p:x"})");
  const Config c = FromEnv();
  EXPECT_EQ(c.DBVersions, one);
  EXPECT_EQ(c.CacheVersions, one);
  EXPECT_EQ(c.SecretsVersions, one);
  EXPECT_EQ(c.S3Versions, config::BuiltinS3Versions());
}

TEST_F(FromEnvTest, RetentionRule) {
  using IntMap = std::map<std::string, std::int64_t>;
  const IntMap builtin = config::BuiltinS3Retention();
  const struct {
    std::string value;
    IntMap want;
  } cases[] = {
      {R"({"db":10})", {{"db", 10}}},
      {R"({"db":null,"x":-3})", {{"db", 0}, {"x", -3}}},
      {R"({"db":1.5})", builtin},
      {R"({"db":10,"cache":1.5})", builtin},
      {R"({"db":1e2})", builtin},
      {R"({"db":"10"})", builtin},
      {R"({"db":9223372036854775808})", builtin},
      {"{}", builtin},
      {"null", builtin},
      {"[1]", builtin},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_S3_RETENTION", tc.value);
    EXPECT_EQ(FromEnv().S3RetentionDays, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, SubnetMapRule) {
  const struct {
    std::string value;
    StringMap want;
  } cases[] = {
      {R"({"node-a":"10.240.1.0/24","node-b":null})", {{"node-a", "10.240.1.0/24"}, {"node-b", ""}}},
      {R"({"node-a":"not a subnet"})", {{"node-a", "not a subnet"}}},
      {"{}", {}},
      {"null", {}},
      {"{malformed", {}},
      {R"({"node-a":24})", {}},
      {R"(["10.240.1.0/24"])", {}},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_VM_NODE_SUBNETS", tc.value);
    EXPECT_EQ(FromEnv().VMNodeSubnets, tc.want) << tc.value;
  }
}

TEST_F(FromEnvTest, KeyRule) {
  const std::string zeros32(32, '\0');
  const std::string padded32 = std::string(43, 'A') + "=";
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {padded32, zeros32},
      {std::string(43, 'A'), std::string(43, 'A')},  // unpadded is not accepted as base64
      {"AAAAAAAAAAAAAAAAAAAAAA==", std::string(16, '\0')},
      {std::string(32, 'a'), repeat("\x69\xa6\x9a", 8)},  // valid base64: 24 bytes, not 32
      {std::string(31, 'a') + "-", std::string(31, 'a') + "-"},
      {"AAAAAAAAAAAAAAAAAAAAA\r\nAAAAAAAAAAAAAAAAAAAAAA=", zeros32},
      {"AAAA AAAA", "AAAA AAAA"},
      {"====", "===="},
  };
  for (const auto& tc : cases) {
    Set("VANTREL_MASTER_KEY", tc.value);
    Set("VANTREL_MASTER_KEY_PREVIOUS", tc.value);
    const Config c = FromEnv();
    EXPECT_EQ(c.MasterKey, tc.want) << tc.value;
    EXPECT_EQ(c.MasterKeyPrevious, c.MasterKey);
  }
}

TEST_F(FromEnvTest, RegistryHostFollowsRouteDomain) {
  Set("ROUTE_DOMAIN", "apps.example.net");
  Config c = FromEnv();
  EXPECT_EQ(c.RouteDomain, "apps.example.net");
  EXPECT_EQ(c.RegistryHost, "registry.apps.example.net");
  EXPECT_EQ(c.RegistryImage, "registry.vantrel.localhost/platform/registry:1");

  Set("VANTREL_REGISTRY_HOST", "reg.example.net/");
  c = FromEnv();
  EXPECT_EQ(c.RegistryHost, "reg.example.net/");
  EXPECT_EQ(c.RegistryImage, "registry.vantrel.localhost/platform/registry:1");
}

}  // namespace
}  // namespace config_test
