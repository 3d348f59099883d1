// CreateS3HA: the three members of an HA S3 cluster (app, volume, S3 pool and volume task rows on
// three ready nodes) in one transaction under an advisory lock, or nothing when a cluster exists.
//
// The statements leave in three flights while the lock is held: the lock and the existence check;
// the tenant, node and port statements; the twelve inserts with the commit. Results are judged in
// the order the operation defines, so a failing port query is reported only after the node count,
// the catalog and the wrap have passed.

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/model/model.h"
#include "internal/worker/s3.h"
#include "internal/worker/worker.h"

namespace worker {

namespace {

constexpr std::string_view kLockSQL = "SELECT pg_advisory_xact_lock(714882995)";
constexpr std::string_view kExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM s3_pools WHERE cluster_key IS NOT NULL AND status NOT IN ('deleted','retired'))";
constexpr std::string_view kTenantSQL =
    "INSERT INTO tenants(id,name,slug,api_key_hash,limits)\n"
    " VALUES($1,'Platform','platform','\\x'::bytea,'{}') ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kNodesSQL =
    "SELECT id FROM nodes WHERE status='ready' AND last_seen_at>now()-$1::interval\n"
    " ORDER BY vms_count,id LIMIT 3";
constexpr std::string_view kPortSQL = "SELECT COALESCE(MAX(port),$1-1)+1 FROM s3_pools";
constexpr std::string_view kAppSQL =
    "INSERT INTO apps(id,tenant_id,name,slug,image,port,env,restart_policy,is_s3_pool)\n"
    "   VALUES($1,$2,$3,$3,$4,3900,$5,'always',true)";
constexpr std::string_view kVolumeSQL =
    "INSERT INTO volumes(id,tenant_id,app_id,size_mb,status,node_id)\n"
    "   VALUES($1,$2,$3,$4,'provisioning',$5)";
constexpr std::string_view kPoolSQL =
    "INSERT INTO s3_pools(id,app_id,tenant_id,slug,version,image,size_mb,status,volume_id,port,admin_token,kek_id,"
    "cluster_key)\n"
    "   VALUES($1,$2,$3,$4,$5,$6,$7,'provisioning',$8,$9,$10,$11,$12)";
constexpr std::string_view kTaskSQL =
    "INSERT INTO tasks(id,node_id,type,payload,status) VALUES($1,$2,'create_volume',$3,'pending')";

constexpr int kMembers = 3;

// Wipes the plain secrets of a run when it ends, however it ends.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

base::Result<bool> readBool(const db::Rows& rows) {
  if (rows.size() != 1 || rows.columns() != 1 || rows.is_null(0, 0)) {
    return base::Fail("existence check returned no value");
  }
  return rows.text(0, 0) == "t";
}

base::Result<std::int64_t> readInt(const db::Rows& rows) {
  if (rows.size() != 1 || rows.columns() != 1 || rows.is_null(0, 0)) {
    return base::Fail("port query returned no value");
  }
  const std::string_view text = rows.text(0, 0);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return base::Fail("port query returned no integer");
  return value;
}

// The node ids in the query's order; a row whose id does not read as a UUID is skipped.
std::vector<base::Uuid> readNodeIDs(const db::Rows& rows) {
  std::vector<base::Uuid> ids;
  for (int r = 0; r < rows.size(); ++r) {
    if (rows.columns() < 1 || rows.is_null(r, 0)) continue;
    if (auto id = base::Uuid::Parse(rows.text(r, 0))) ids.push_back(*id);
  }
  return ids;
}

// The greatest key by byte order; the empty text when there is none but the empty key.
std::string chooseVersion(const std::map<std::string, std::string>& catalog) {
  std::string chosen;
  for (const auto& [version, image] : catalog) {
    if (version > chosen) chosen = version;
  }
  return chosen;
}

}  // namespace

base::Status Worker::CreateS3HA(const base::Context& ctx) const {
  auto tx = pool->Begin(ctx);
  if (!tx) return base::Fail(tx.error());

  const db::Statement guard[] = {{kLockSQL, {}}, {kExistsSQL, {}}};
  auto guarded = tx->Run(ctx, guard);
  for (const auto& r : guarded) {
    if (!r) return base::Fail(r.error());
  }
  auto exists = readBool(*guarded[1]);
  if (!exists) return base::Fail(exists.error());
  if (*exists) {
    tx->Rollback(ctx);
    return {};
  }

  const std::string tenant = model::PlatformTenantID.str();
  const db::Statement survey[] = {
      {kTenantSQL, {tenant}},
      {kNodesSQL, {base::FormatDuration(cfg.NodeTTL)}},
      {kPortSQL, {std::to_string(cfg.S3PortBase)}},
  };
  auto surveyed = tx->Run(ctx, survey);
  if (!surveyed[0]) return base::Fail(surveyed[0].error());
  if (!surveyed[1]) return base::Fail(surveyed[1].error());
  const std::vector<base::Uuid> nodes = readNodeIDs(*surveyed[1]);
  if (nodes.size() != kMembers) return base::Fail("S3 HA requires three healthy workers");

  const std::string version = chooseVersion(cfg.S3Versions);
  if (version.empty()) return base::Fail("empty S3 catalog");
  const std::string image = cfg.RegistryRef(cfg.S3Versions.at(version));

  const std::string clusterKey = base::Uuid::NewRandom().str();
  std::string adminToken = randToken32();
  Wiped wipeToken(adminToken);
  if (!secrets) {
    return base::Fail(
        "crypto: no master key to wrap the admin token: set VANTREL_MASTER_KEY to the base64 of a 32-byte key");
  }
  auto wrapped = secrets->WrapValue(ctx, adminToken);
  if (!wrapped) return base::Fail(wrapped.error());
  std::string rpcSecret = randRPCSecret();
  Wiped wipeSecret(rpcSecret);

  if (!surveyed[2]) return base::Fail(surveyed[2].error());
  auto firstPort = readInt(*surveyed[2]);
  if (!firstPort) return base::Fail(firstPort.error());

  std::string env = base::JsonObject()
                        .Set("VANTREL_S3_ADMIN_TOKEN", adminToken)
                        .Set("VANTREL_S3_REGION", cfg.S3Region)
                        .Set("VANTREL_S3_REPLICATION_FACTOR", "3")
                        .Set("VANTREL_S3_RPC_SECRET", rpcSecret)
                        .str();
  Wiped wipeEnv(env);
  const std::string sizeMB = std::to_string(cfg.S3PoolSizeMB);

  std::vector<db::Statement> inserts;
  inserts.reserve(4 * kMembers);
  for (int k = 1; k <= kMembers; ++k) {
    const std::string appID = base::Uuid::NewRandom().str();
    const std::string volumeID = base::Uuid::NewRandom().str();
    const std::string poolID = base::Uuid::NewRandom().str();
    const std::string name = "s3-ha-c" + std::to_string(k);
    const std::string node = nodes[k - 1].str();

    inserts.push_back({kAppSQL, {appID, tenant, name, image, env}});
    inserts.push_back({kVolumeSQL, {volumeID, tenant, appID, sizeMB, node}});
    inserts.push_back({kPoolSQL,
                       {poolID, appID, tenant, name, version, image, sizeMB, volumeID,
                        std::to_string(*firstPort + k - 1), *wrapped, secrets->KEKOf(*wrapped), clusterKey}});
    const std::string payload = base::JsonObject().Set("size_mb", cfg.S3PoolSizeMB).Set("volume_id", volumeID).str();
    inserts.push_back({kTaskSQL, {base::Uuid::NewRandom().str(), node, payload}});
  }
  auto committed = tx->Commit(ctx, inserts);
  // The app rows' copies of the environment document hold the plain secrets.
  for (auto& statement : inserts) {
    for (auto& param : statement.params) {
      if (param) OPENSSL_cleanse(param->data(), param->size());
    }
  }
  return committed;
}

}  // namespace worker
