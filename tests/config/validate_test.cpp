#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "tests/config/env_fixture.h"

namespace config_test {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

const std::string kKey32 = std::string(43, 'A') + "=";  // padded base64 of 32 bytes
const std::string kKey16 = "AAAAAAAAAAAAAAAAAAAAAA==";  // padded base64 of 16 bytes

// A production environment that passes every rule.
const Vars kProd = {
    {"VANTREL_ENV", "prod"},
    {"BOOTSTRAP_API_KEY", "bootstrap"},
    {"GATEWAY_TOKEN", "gateway"},
    {"AGENT_INSTALL_TOKEN", "install"},
    {"DATABASE_URL", "postgres://cp:secret@db.internal:5432/cp"},
    {"VANTREL_VM_NETWORK_POOL", "10.240.0.0/16"},
    {"VANTREL_VM_NODE_SUBNETS", R"({"node-a":"10.240.1.0/24"})"},
    {"VANTREL_MASTER_KEY", kKey32},
};

const std::string kBootstrap = "VANTREL_ENV=prod requires BOOTSTRAP_API_KEY";
const std::string kGateway = "VANTREL_ENV=prod requires GATEWAY_TOKEN to be set to a non-default value";
const std::string kInstall = "VANTREL_ENV=prod requires AGENT_INSTALL_TOKEN to be set to a non-default value";
const std::string kDatabase = "VANTREL_ENV=prod requires DATABASE_URL to be set to a non-default value";
const std::string kPoolMissing = "VANTREL_ENV=prod requires VANTREL_VM_NETWORK_POOL";
const std::string kPoolBad = "VANTREL_VM_NETWORK_POOL must be a canonical private IPv4 /16../30";
const std::string kNoSubnets = "VANTREL_ENV=prod requires VANTREL_VM_NODE_SUBNETS (hostname -> CIDR)";
const std::string kOverlap = "VANTREL_VM_NODE_SUBNETS contains overlapping CIDRs";
const std::string kNoKey = "VANTREL_ENV=prod requires VANTREL_MASTER_KEY (base64 of a 32-byte key)";
const std::string kGcpKey = "VANTREL_KMS=gcp requires VANTREL_KMS_KEY (cryptoKey resource name)";

std::string invalidSubnet(const std::string& quoted) {
  return "VANTREL_VM_NODE_SUBNETS has invalid subnet for " + quoted;
}
std::string subnets(const std::string& host, const std::string& cidr) {
  return "{\"" + host + "\":\"" + cidr + "\"}";
}

using ValidateTest = EnvTest;

TEST_F(ValidateTest, Rules) {
  const struct {
    std::string name;
    bool from_prod;  // start from kProd, else from nothing
    Vars vars;
    std::string want;  // empty: success
  } cases[] = {
      {"dev by default", false, {}, ""},
      {"dev ignores everything", false, {{"VANTREL_VM_NETWORK_POOL", "bad"}, {"VANTREL_KMS", "GCP"}}, ""},
      {"Prod is not prod", true, {{"VANTREL_ENV", "Prod"}, {"VANTREL_KMS", "x"}}, ""},
      {"PROD is not prod", true, {{"VANTREL_ENV", "PROD"}, {"BOOTSTRAP_API_KEY", std::nullopt}}, ""},
      {"production is not prod", true, {{"VANTREL_ENV", "production"}, {"BOOTSTRAP_API_KEY", std::nullopt}}, ""},
      {"prod with nothing else", false, {{"VANTREL_ENV", "prod"}}, kBootstrap},
      {"valid prod", true, {}, ""},
      {"bootstrap missing", true, {{"BOOTSTRAP_API_KEY", std::nullopt}}, kBootstrap},
      {"bootstrap space", true, {{"BOOTSTRAP_API_KEY", " "}}, ""},
      {"gateway default", true, {{"GATEWAY_TOKEN", std::nullopt}}, kGateway},
      {"gateway explicit dev", true, {{"GATEWAY_TOKEN", "dev-gateway-token"}}, kGateway},
      {"install default", true, {{"AGENT_INSTALL_TOKEN", std::nullopt}}, kInstall},
      {"install explicit dev", true, {{"AGENT_INSTALL_TOKEN", "dev-install-token"}}, kInstall},
      {"install is gateway dev", true, {{"AGENT_INSTALL_TOKEN", "dev-gateway-token"}}, ""},
      {"database default", true, {{"DATABASE_URL", std::nullopt}}, kDatabase},
      {"database explicit dev", true,
       {{"DATABASE_URL", "postgres://vantrel:vantrel@localhost:5432/vantrel"}}, kDatabase},
      {"database other spelling", true,
       {{"DATABASE_URL", "postgresql://vantrel:vantrel@localhost:5432/vantrel"}}, ""},
      {"pool unset", true, {{"VANTREL_VM_NETWORK_POOL", std::nullopt}}, kPoolMissing},
      {"pool host bits", true, {{"VANTREL_VM_NETWORK_POOL", "10.240.1.0/16"}}, kPoolBad},
      {"pool /8", true, {{"VANTREL_VM_NETWORK_POOL", "10.0.0.0/8"}}, kPoolBad},
      {"pool /12", true, {{"VANTREL_VM_NETWORK_POOL", "172.16.0.0/12"}}, kPoolBad},
      {"pool /15", true, {{"VANTREL_VM_NETWORK_POOL", "10.240.0.0/15"}}, kPoolBad},
      {"pool /31", true, {{"VANTREL_VM_NETWORK_POOL", "10.240.0.0/31"}}, kPoolBad},
      {"pool CGNAT", true, {{"VANTREL_VM_NETWORK_POOL", "100.64.0.0/16"}}, kPoolBad},
      {"pool 172.32", true, {{"VANTREL_VM_NETWORK_POOL", "172.32.0.0/16"}}, kPoolBad},
      {"pool mapped", true, {{"VANTREL_VM_NETWORK_POOL", "::ffff:10.240.0.0/112"}}, kPoolBad},
      {"pool no length", true, {{"VANTREL_VM_NETWORK_POOL", "10.240.0.0"}}, kPoolBad},
      {"pool zero octet", true, {{"VANTREL_VM_NETWORK_POOL", "010.240.0.0/16"}}, kPoolBad},
      {"pool zero length", true, {{"VANTREL_VM_NETWORK_POOL", "10.240.0.0/016"}}, kPoolBad},
      {"pool space", true, {{"VANTREL_VM_NETWORK_POOL", " "}}, kPoolBad},
      {"pool /30", true,
       {{"VANTREL_VM_NETWORK_POOL", "10.240.0.0/30"}, {"VANTREL_VM_NODE_SUBNETS", subnets("a", "10.240.0.0/30")}},
       ""},
      {"pool 172.31", true,
       {{"VANTREL_VM_NETWORK_POOL", "172.31.0.0/16"}, {"VANTREL_VM_NODE_SUBNETS", subnets("a", "172.31.9.0/24")}},
       ""},
      {"pool 192.168", true,
       {{"VANTREL_VM_NETWORK_POOL", "192.168.0.0/16"}, {"VANTREL_VM_NODE_SUBNETS", subnets("a", "192.168.0.0/30")}},
       ""},
      {"subnets unset", true, {{"VANTREL_VM_NODE_SUBNETS", std::nullopt}}, kNoSubnets},
      {"subnets empty object", true, {{"VANTREL_VM_NODE_SUBNETS", "{}"}}, kNoSubnets},
      {"subnets malformed", true, {{"VANTREL_VM_NODE_SUBNETS", "{"}}, kNoSubnets},
      {"two subnets", true,
       {{"VANTREL_VM_NODE_SUBNETS", R"({"node-a":"10.240.1.0/24","node-b":"10.240.2.0/24"})"}}, ""},
      {"whole pool", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-a", "10.240.0.0/16")}}, ""},
      {"nested overlap", true,
       {{"VANTREL_VM_NODE_SUBNETS", R"({"node-a":"10.240.1.0/24","node-b":"10.240.1.128/25"})"}}, kOverlap},
      {"same subnet", true,
       {{"VANTREL_VM_NODE_SUBNETS", R"({"node-a":"10.240.1.0/24","node-b":"10.240.1.0/24"})"}}, kOverlap},
      {"outside pool", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "10.241.0.0/24")}},
       invalidSubnet("\"node-x\"")},
      {"shorter than pool", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "10.240.0.0/15")}},
       invalidSubnet("\"node-x\"")},
      {"longer than 30", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "10.240.1.0/31")}},
       invalidSubnet("\"node-x\"")},
      {"subnet host bits", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "10.240.1.1/24")}},
       invalidSubnet("\"node-x\"")},
      {"null subnet", true, {{"VANTREL_VM_NODE_SUBNETS", R"({"node-x":null})"}}, invalidSubnet("\"node-x\"")},
      {"malformed subnet", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "10.240.1.x/24")}},
       invalidSubnet("\"node-x\"")},
      {"IPv6 subnet", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("node-x", "::ffff:10.240.1.0/120")}},
       invalidSubnet("\"node-x\"")},
      {"empty host", true, {{"VANTREL_VM_NODE_SUBNETS", subnets("", "10.240.1.0/24")}}, invalidSubnet("\"\"")},
      {"quoted host", true, {{"VANTREL_VM_NODE_SUBNETS", R"({"a\"b\\c\n\u001b":"bad"})"}},
       invalidSubnet(R"("a\"b\\c\n\x1b")")},
      {"invalid beside valid", true,
       {{"VANTREL_VM_NODE_SUBNETS", R"({"node-a":"10.240.1.0/24","node-b":"10.240.1.0/31"})"}},
       invalidSubnet("\"node-b\"")},
      {"key missing", true, {{"VANTREL_MASTER_KEY", std::nullopt}}, kNoKey},
      {"key 16 bytes", true, {{"VANTREL_MASTER_KEY", kKey16}},
       "VANTREL_MASTER_KEY must decode to exactly 32 bytes, got 16"},
      {"key unpadded", true, {{"VANTREL_MASTER_KEY", std::string(43, 'A')}},
       "VANTREL_MASTER_KEY must decode to exactly 32 bytes, got 43"},
      {"key 32 raw bytes", true, {{"VANTREL_MASTER_KEY", std::string(31, 'k') + "-"}}, ""},
      {"previous 32 bytes", true, {{"VANTREL_MASTER_KEY_PREVIOUS", kKey32}}, ""},
      {"previous 16 bytes", true, {{"VANTREL_MASTER_KEY_PREVIOUS", kKey16}},
       "VANTREL_MASTER_KEY_PREVIOUS must decode to exactly 32 bytes, got 16"},
      {"kms GCP", true, {{"VANTREL_KMS", "GCP"}}, R"(VANTREL_KMS must be env or gcp, got "GCP")"},
      {"kms space", true, {{"VANTREL_KMS", " "}}, R"(VANTREL_KMS must be env or gcp, got " ")"},
      {"kms control", true, {{"VANTREL_KMS", "g\tc\"p"}}, R"(VANTREL_KMS must be env or gcp, got "g\tc\"p")"},
      {"gcp without key name", true, {{"VANTREL_KMS", "gcp"}}, kGcpKey},
      {"gcp with key name", true,
       {{"VANTREL_KMS", "gcp"}, {"VANTREL_KMS_KEY", "projects/p/locations/l/keyRings/r/cryptoKeys/k"}}, ""},
      {"gcp without master key", true, {{"VANTREL_KMS", "gcp"}, {"VANTREL_MASTER_KEY", std::nullopt}}, kNoKey},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& s : config::kSettings) Unset(std::string(s.variable));
    if (tc.from_prod) Apply(kProd);
    Apply(tc.vars);
    const base::Status st = config::FromEnv().Validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.want);
    }
  }
}

// Rule order: with every rule broken, each fix reveals the next message.
TEST_F(ValidateTest, FirstFailingRuleAnswers) {
  Set("VANTREL_ENV", "prod");
  Set("VANTREL_KMS", "gcp");
  const std::pair<Vars, std::string> steps[] = {
      {{}, kBootstrap},
      {{{"BOOTSTRAP_API_KEY", "b"}}, kGateway},
      {{{"GATEWAY_TOKEN", "g"}}, kInstall},
      {{{"AGENT_INSTALL_TOKEN", "i"}}, kDatabase},
      {{{"DATABASE_URL", "postgres://x@y/z"}}, kPoolMissing},
      {{{"VANTREL_VM_NETWORK_POOL", "10.0.0.0/8"}}, kPoolBad},
      {{{"VANTREL_VM_NETWORK_POOL", "10.240.0.0/16"}}, kNoSubnets},
      {{{"VANTREL_VM_NODE_SUBNETS", R"({"n":"10.240.0.0/24","m":"10.240.0.0/25"})"}}, kOverlap},
      {{{"VANTREL_VM_NODE_SUBNETS", R"({"n":"10.240.0.0/24"})"}}, kNoKey},
      {{{"VANTREL_MASTER_KEY", kKey16}}, "VANTREL_MASTER_KEY must decode to exactly 32 bytes, got 16"},
      {{{"VANTREL_MASTER_KEY", kKey32}, {"VANTREL_MASTER_KEY_PREVIOUS", "x"}},
       "VANTREL_MASTER_KEY_PREVIOUS must decode to exactly 32 bytes, got 1"},
      {{{"VANTREL_MASTER_KEY_PREVIOUS", std::nullopt}, {"VANTREL_KMS", "kms"}},
       R"(VANTREL_KMS must be env or gcp, got "kms")"},
      {{{"VANTREL_KMS", "gcp"}}, kGcpKey},
      {{{"VANTREL_KMS_KEY", "k"}}, ""},
  };
  for (const auto& [vars, want] : steps) {
    Apply(vars);
    const base::Status st = config::FromEnv().Validate();
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), want);
  }
}

// The pool variable is read again when Validate runs; the record's field is what gets parsed.
TEST_F(ValidateTest, PoolVariableIsReadAtValidation) {
  Apply(kProd);
  const config::Config c = config::FromEnv();
  ASSERT_TRUE(c.Validate().has_value());
  Unset("VANTREL_VM_NETWORK_POOL");
  ASSERT_FALSE(c.Validate().has_value());
  EXPECT_EQ(c.Validate().error().message(), kPoolMissing);
  Set("VANTREL_VM_NETWORK_POOL", "");
  EXPECT_EQ(c.Validate().error().message(), kPoolMissing);

  Unset("VANTREL_VM_NETWORK_POOL");
  const config::Config defaulted = config::FromEnv();
  EXPECT_EQ(defaulted.VMNetworkPool, "10.240.0.0/16");
  EXPECT_EQ(defaulted.Validate().error().message(), kPoolMissing);
  Set("VANTREL_VM_NETWORK_POOL", "garbage");
  EXPECT_TRUE(defaulted.Validate().has_value());
}

}  // namespace
}  // namespace config_test
