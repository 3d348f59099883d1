#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"
#include "internal/config/defaults.h"
#include "tests/config/env_fixture.h"

namespace config_test {
namespace {

config::Config withRegistry(bool enabled, std::string host) {
  config::Config c;
  c.RegistryEnabled = enabled;
  c.RegistryHost = std::move(host);
  return c;
}

TEST(RegistryRefTest, RewritesThroughTheRegistry) {
  const std::string h = "registry.example.net";
  const std::string s3 = config::BuiltinS3Versions().at("2.3");
  const std::string pg = config::BuiltinDBVersions().at("18");
  const std::string bao = config::BuiltinSecretsVersions().at("2");
  const struct {
    std::string ref;
    std::string want;
  } cases[] = {
      {s3, h + "/library/dxflrs/garage:v2.3.0"},
      {pg, h + "/library/library/postgres:18"},
      {bao, h + "/library/openbao/openbao@sha256:5b2486ab0fb90bbc788cc345b0a08616dfb375873ee8be5df3a2fd4d378a67e0"},
      {"postgres:18", h + "/library/postgres:18"},
      {"dxflrs/garage:v2.3.0", h + "/library/garage:v2.3.0"},
      {"a/b/c:1", h + "/library/b/c:1"},
      {h + "/platform/registry:1", h + "/platform/registry:1"},
      {h + "x/y:1", h + "x/y:1"},  // a plain prefix test of the host
      {h, h},
      {"oci:/var/lib/images/x", "oci:/var/lib/images/x"},
      {"oci:", "oci:"},
      {"OCI:x", h + "/library/OCI:x"},
      {"OCI:/dir/x", h + "/library/dir/x"},
      {"", h + "/library/"},
      {"/x", h + "/library/x"},
  };
  const config::Config on = withRegistry(true, h);
  const config::Config off = withRegistry(false, h);
  for (const auto& tc : cases) {
    EXPECT_EQ(on.RegistryRef(tc.ref), tc.want) << tc.ref;
    EXPECT_EQ(off.RegistryRef(tc.ref), tc.ref) << tc.ref;
  }
}

TEST(RegistryRefTest, HostIsUsedExactlyAsSet) {
  EXPECT_EQ(withRegistry(true, "reg.example.net/").RegistryRef("docker.io/dxflrs/garage:v2.3.0"),
            "reg.example.net//library/dxflrs/garage:v2.3.0");
}

using RegistryRefEnvTest = EnvTest;

TEST_F(RegistryRefEnvTest, FromTheEnvironment) {
  Set("VANTREL_REGISTRY_ENABLED", "1");
  Set("ROUTE_DOMAIN", "apps.example.net");
  const config::Config c = config::FromEnv();
  EXPECT_EQ(c.RegistryRef(c.S3Versions.at("2.3")), "registry.apps.example.net/library/dxflrs/garage:v2.3.0");
  EXPECT_EQ(c.RegistryRef("registry.apps.example.net/platform/registry:1"),
            "registry.apps.example.net/platform/registry:1");
}

}  // namespace
}  // namespace config_test
