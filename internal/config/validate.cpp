// Validate: the production rules, checked in a fixed order; the first failure is the answer.

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/config/ipprefix.h"

namespace config {
namespace {

// Length in bytes of a decoded master key; both the current and the previous key are held to it.
constexpr std::size_t kKeyBytes = 32;
// Bounds on prefix length, so a lower number means a wider network: /15 is too wide for a pool and
// /31 too narrow, for a pool and a node subnet alike.
constexpr int kMinPoolBits = 16;
constexpr int kMaxBits = 30;

}  // namespace

// Any Env other than exactly "prod" passes with no checks at all.
base::Status Config::Validate() const {
  if (Env != "prod") return {};
  if (BootstrapAPIKey.empty()) return base::Fail("VANTREL_ENV=prod requires BOOTSTRAP_API_KEY");
  if (GatewayToken.empty() || GatewayToken == kDevGatewayToken) {
    return base::Fail("VANTREL_ENV=prod requires GATEWAY_TOKEN to be set to a non-default value");
  }
  if (InstallToken.empty() || InstallToken == kDevInstallToken) {
    return base::Fail("VANTREL_ENV=prod requires AGENT_INSTALL_TOKEN to be set to a non-default value");
  }
  if (DatabaseURL == kDevDatabaseURL) {
    return base::Fail("VANTREL_ENV=prod requires DATABASE_URL to be set to a non-default value");
  }
  // The default in VMNetworkPool does not count: production must name its pool explicitly.
  if (const char* pool_env = std::getenv("VANTREL_VM_NETWORK_POOL"); pool_env == nullptr || *pool_env == '\0') {
    return base::Fail("VANTREL_ENV=prod requires VANTREL_VM_NETWORK_POOL");
  }

  // The tests run left to right, so the null check has to stay first; the later ones dereference
  // the parsed pool.
  const auto pool = IPPrefix::Parse(VMNetworkPool);
  if (!pool || !pool->IsIPv4() || !pool->IsCanonical() || pool->bits() < kMinPoolBits || pool->bits() > kMaxBits ||
      !pool->IsPrivate()) {
    return base::Fail("VANTREL_VM_NETWORK_POOL must be a canonical private IPv4 /16../30");
  }

  if (VMNodeSubnets.empty()) return base::Fail("VANTREL_ENV=prod requires VANTREL_VM_NODE_SUBNETS (hostname -> CIDR)");
  std::vector<IPPrefix> accepted;
  for (const auto& [host, text] : VMNodeSubnets) {
    const auto subnet = IPPrefix::Parse(text);
    // A subnet may be as wide as the pool but no wider: in a /16 pool, /16 to /30 pass this test
    // and /12 fails.
    if (host.empty() || !subnet || !subnet->IsIPv4() || !subnet->IsCanonical() || subnet->bits() < pool->bits() ||
        subnet->bits() > kMaxBits || !pool->Contains(*subnet)) {
      return base::Fail("VANTREL_VM_NODE_SUBNETS has invalid subnet for " + base::Quote(host));
    }
    // Comparing with the subnets accepted so far covers each pair once.
    for (const IPPrefix& other : accepted) {
      if (subnet->Overlaps(other)) return base::Fail("VANTREL_VM_NODE_SUBNETS contains overlapping CIDRs");
    }
    accepted.push_back(*subnet);
  }

  if (MasterKey.empty()) return base::Fail("VANTREL_ENV=prod requires VANTREL_MASTER_KEY (base64 of a 32-byte key)");
  // This size is that of the decoded key, hence the wording of the message.
  if (MasterKey.size() != kKeyBytes) {
    return base::Fail("VANTREL_MASTER_KEY must decode to exactly 32 bytes, got " + std::to_string(MasterKey.size()));
  }
  // The previous key is optional; an empty one means there is none.
  if (!MasterKeyPrevious.empty() && MasterKeyPrevious.size() != kKeyBytes) {
    return base::Fail("VANTREL_MASTER_KEY_PREVIOUS must decode to exactly 32 bytes, got " +
                      std::to_string(MasterKeyPrevious.size()));
  }
  // An empty mode is refused here, although NewEnvelopeFromMode takes it as env. The master key
  // checks above have already run, so they apply to gcp as well.
  if (KMSMode != "env" && KMSMode != "gcp") return base::Fail("VANTREL_KMS must be env or gcp, got " + base::Quote(KMSMode));
  if (KMSMode == "gcp" && KMSKey.empty()) {
    return base::Fail("VANTREL_KMS=gcp requires VANTREL_KMS_KEY (cryptoKey resource name)");
  }
  return {};
}

}  // namespace config
