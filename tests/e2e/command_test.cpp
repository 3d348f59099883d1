// End to end: the built s3-ha binary against a throw-away PostgreSQL (and a loopback key service):
// log lines and exit statuses, the rows of a creation column by column, reruns, concurrency,
// atomicity and the run's deadline.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/command_fixture.h"
#include "tests/support/http_server.h"

namespace testing_support {
namespace {

using nlohmann::json;

// Every failure row of the command: one ERROR line, exit status 1, nothing written.
TEST(CommandFailure, LogsOneLineExitsOneAndWritesNothing) {
  CommandFixture f;
  // The body is far longer than the 300 characters expected in the log line, so the case also
  // checks that the command cuts it short.
  HttpServer kms([](const HttpRequest&) { return HttpResponse::Json(500, std::string(2000, 'x')); });
  const std::string kms_prefix = std::string(kFailed) + "\"kms " + kms.url() + "/projects/p/k:encrypt";

  struct Case {
    std::string name;
    Env env;
    std::string line;       // exact, or a prefix when `prefix` is set
    bool prefix = false;
    // False demands that the run adds no statement to the server's list; true merely skips that
    // check and does not prove contact.
    bool contacts_db = true;
    bool two_nodes = false;  // one of the three ready nodes is gone for this run
  };
  // Each env is laid over the base environment, so a case names only what it changes; an empty
  // VANTREL_MASTER_KEY thus replaces the good key. In the short key case "c2hvcnQ=" decodes to
  // five bytes, the number the expected line reports.
  const std::vector<Case> cases = {
      {"production refusal", {{"VANTREL_ENV", "prod"}, {"DATABASE_URL", f.url()}},
       "ERROR invalid operator configuration", false, false},
      {"malformed database url", {{"DATABASE_URL", "postgres://%zz@/"}}, "ERROR operator database unavailable",
       false, false},
      {"unreadable file named by the url", {{"DATABASE_URL", f.url() + "?sslmode=require&sslrootcert=/nonexistent"}},
       "ERROR operator database unavailable", false, false},
      {"unknown key management mode", {{"VANTREL_KMS", "Env "}},
       R"(ERROR HA pool creation failed reason="crypto: unknown kms mode \"Env \"")", false, false},
      {"short master key", {{"VANTREL_MASTER_KEY", "c2hvcnQ="}},
       R"(ERROR HA pool creation failed reason="crypto: master key must be 32 bytes, got 5")", false, false},
      {"gcp without a key name", {{"VANTREL_KMS", "gcp"}},
       R"(ERROR HA pool creation failed reason="crypto: kms key name required")", false, false},
      {"server refuses connections", {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/x?connect_timeout=5"}},
       "ERROR HA pool creation failed reason=", true, false},
      {"login refused", {{"DATABASE_URL", PgServer::Shared().Url(f.database(), "app", "wrong-password")}},
       "ERROR HA pool creation failed reason=", true, false},
      // The catalog is unusable too: the node check comes first.
      {"too few nodes", {{"VANTREL_S3_VERSIONS", R"({"":"x"})"}},
       R"(ERROR HA pool creation failed reason="S3 HA requires three healthy workers")", false, true, true},
      {"no master key", {{"VANTREL_MASTER_KEY", ""}}, "ERROR HA pool creation failed reason=\"crypto: no master key",
       true},
      {"key service answers 500",
       {{"VANTREL_KMS", "gcp"}, {"VANTREL_KMS_URL", kms.url()}, {"VANTREL_KMS_KEY", "projects/p/k"},
        {"VANTREL_KMS_TOKEN", "kms-token-secret"}},
       kms_prefix + ": status 500: " + std::string(300, 'x') + "\"", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = With(f.Env(), c.env);
    // Draining the last of the three nodes leaves two ready ones, one short of what the command
    // requires.
    if (c.two_nodes) f.Exec("UPDATE nodes SET status = 'draining' WHERE id = '" + f.nodes().back() + "'");
    // The two counts stand directly around the run, so their difference is what the run itself
    // sent.
    const auto before = PgServer::Shared().Statements(f.database()).size();
    const CommandResult r = f.Run(env);
    const auto after = PgServer::Shared().Statements(f.database()).size();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string line = LogLine(r.err);
    if (c.prefix) {
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(line, c.line) << r.err;
    }
    EXPECT_EQ(f.WrittenRows(), 0);
    if (!c.contacts_db) {
      EXPECT_EQ(after, before);
    }
    // All three strings are looked for in every case, including those that do not use them, along
    // with both forms of the master key.
    ExpectNoSecrets(f, r, {"kms-token-secret", std::string(PgServer::kAppPassword), "wrong-password"});
    // The cases share one database, so the node must be ready again; otherwise the cases after
    // this one would stop at the node check and never reach their own failure.
    if (c.two_nodes) f.Exec("UPDATE nodes SET status = 'ready' WHERE id = '" + f.nodes().back() + "'");
  }
}

// A whole creation, column by column, and the statements the server ran, byte for byte.
TEST(CommandCreation, WritesThreeMembersThatReferToEachOther) {
  // Starts without nodes because the default ones would compete for selection. The two nodes with
  // vms_count 1 are inserted in reverse id order, so only sorting by id puts bbbbbbbb before
  // cccccccc.
  CommandFixture f(0);
  f.AddNode("cccccccc-0000-4000-8000-000000000001", "ready", "1 second", 1);
  f.AddNode("aaaaaaaa-0000-4000-8000-000000000002", "ready", "1 second", 0);
  f.AddNode("bbbbbbbb-0000-4000-8000-000000000003", "ready", "1 second", 1);
  f.AddNode("dddddddd-0000-4000-8000-000000000004", "ready", "1 second", 5);   // fourth by vms_count
  // With no machines and the smallest ids, this node and the next would be chosen first if the age
  // or status filter were dropped.
  f.AddNode("00000000-0000-4000-8000-000000000005", "ready", "10 minutes", 0);  // not seen within NODE_TTL
  f.AddNode("00000000-0000-4000-8000-000000000006", "draining", "1 second", 0);
  // Sorted by vms_count and then id: 0 for aaaaaaaa, then the tie at 1 between bbbbbbbb and
  // cccccccc. Position k is the node of member k + 1.
  const std::vector<std::string> expected_nodes = {"aaaaaaaa-0000-4000-8000-000000000002",
                                                   "bbbbbbbb-0000-4000-8000-000000000003",
                                                   "cccccccc-0000-4000-8000-000000000001"};

  const auto from = PgServer::Shared().Statements(f.database()).size();
  // The region carries <, &, > and quotes so that the exact comparison of the env text below
  // covers both HTML and JSON escaping.
  const CommandResult r = f.Run(With(f.Env(), {{"VANTREL_S3_REGION", "eu <&> \"1\""}}));
  const std::vector<std::string> got = StatementsSince(f, from);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LogLine(r.err), kCommitted);
  EXPECT_EQ(r.out, "");
  ExpectNoSecrets(f, r);

  auto tenant = f.Query("SELECT id, name, slug, encode(api_key_hash,'hex'), limits::text FROM tenants");
  ASSERT_EQ(tenant.size(), 1u);
  EXPECT_EQ(tenant[0], (Row{"00000000-0000-0000-0000-000000000001", "Platform", "platform", "", "{}"}));

  // Apps, volumes and pools are all sorted by member name, so index k means the same member in
  // each list. Tasks have no such name and are matched by their payload instead.
  const auto apps = f.Query(
      "SELECT id, tenant_id, name, slug, image, port, env::text, restart_policy, is_s3_pool FROM apps ORDER BY name");
  const auto vols = f.Query(
      "SELECT v.id, v.tenant_id, v.app_id, v.size_mb, v.status, v.node_id FROM volumes v JOIN apps a ON a.id=v.app_id"
      " ORDER BY a.name");
  const auto pools = f.Query(
      "SELECT id, app_id, tenant_id, slug, version, image, size_mb, status, volume_id, port, admin_token, kek_id,"
      " cluster_key FROM s3_pools ORDER BY slug");
  const auto tasks = f.Query("SELECT id, node_id, type, payload::text, status FROM tasks");
  ASSERT_EQ(apps.size(), 3u);
  ASSERT_EQ(vols.size(), 3u);
  ASSERT_EQ(pools.size(), 3u);
  ASSERT_EQ(tasks.size(), 3u);

  // The third group starts with the version digit 4 and the fourth with a variant digit from 8 to
  // b, as in a random UUID.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string platform = "00000000-0000-0000-0000-000000000001";
  const std::string image = "docker.io/dxflrs/garage:v2.3.0";
  std::set<std::string> ids;
  std::string admin_token;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("member " + std::to_string(k + 1));
    const auto& app = apps[k];
    const auto& vol = vols[k];
    const auto& pool = pools[k];
    const std::string name = "s3-ha-c" + std::to_string(k + 1);
    EXPECT_TRUE(std::regex_match(*app[0], uuid4));
    EXPECT_EQ(app[1], platform);
    EXPECT_EQ(app[2], name);
    EXPECT_EQ(app[3], name);
    EXPECT_EQ(app[4], image);
    EXPECT_EQ(app[5], "3900");
    EXPECT_EQ(app[7], "always");
    EXPECT_EQ(app[8], "t");

    const json env = json::parse(*app[6]);
    // Exactly four settings; fewer would make the lookups below meaningless, so the test stops
    // here.
    ASSERT_EQ(env.size(), 4u);
    admin_token = env["VANTREL_S3_ADMIN_TOKEN"];
    const std::string rpc = env["VANTREL_S3_RPC_SECRET"];
    EXPECT_TRUE(std::regex_match(admin_token, std::regex("[0-9a-f]{48}")));
    EXPECT_TRUE(std::regex_match(rpc, std::regex("[0-9a-f]{64}")));
    // Keys in byte order, compact, HTML characters escaped.
    EXPECT_EQ(*app[6], "{\"VANTREL_S3_ADMIN_TOKEN\":\"" + admin_token +
                           R"(","VANTREL_S3_REGION":"eu \u003c\u0026\u003e \"1\"","VANTREL_S3_REPLICATION_FACTOR":"3",)"
                           "\"VANTREL_S3_RPC_SECRET\":\"" + rpc + "\"}");
    // All members carry the same environment, and with it the same admin token and RPC secret:
    // they could not form one cluster otherwise.
    EXPECT_EQ(*app[6], *apps[0][6]);

    EXPECT_TRUE(std::regex_match(*vol[0], uuid4));
    EXPECT_EQ(vol[1], platform);
    EXPECT_EQ(vol[2], app[0]);
    EXPECT_EQ(vol[3], "10240");
    EXPECT_EQ(vol[4], "provisioning");
    // Ties the volume to the node by load order: member 1 goes to the least loaded one.
    EXPECT_EQ(vol[5], expected_nodes[k]);

    EXPECT_TRUE(std::regex_match(*pool[0], uuid4));
    EXPECT_EQ(pool[1], app[0]);
    EXPECT_EQ(pool[2], platform);
    EXPECT_EQ(pool[3], name);
    EXPECT_EQ(pool[4], "2.3");
    EXPECT_EQ(pool[5], image);
    EXPECT_EQ(pool[6], "10240");
    EXPECT_EQ(pool[7], "provisioning");
    EXPECT_EQ(pool[8], vol[0]);
    // With no pool yet, MAX(port) is null and the query falls back to base - 1 + 1 = 64120; the
    // members then take 64120, 64121 and 64122.
    EXPECT_EQ(pool[9], std::to_string(64120 + k));
    // The 48-digit token plus nonce and tag is 76 bytes, or 102 characters of unpadded base64;
    // with the 23-character prefix that makes 125.
    EXPECT_EQ(pool[10]->size(), 125u);
    // 23 is "vtrv1:" (6) plus the 16-digit key id plus a colon.
    EXPECT_EQ(pool[10]->substr(0, 23), "vtrv1:" + *pool[11] + ":");
    EXPECT_TRUE(std::regex_match(*pool[11], std::regex("[0-9a-f]{16}")));
    EXPECT_TRUE(std::regex_match(*pool[12], uuid4));
    // The wrapped token, its key id and the cluster key are the same in all three pools; the
    // cluster key is what marks them as one cluster.
    EXPECT_EQ(pool[10], pools[0][10]);
    EXPECT_EQ(pool[11], pools[0][11]);
    EXPECT_EQ(pool[12], pools[0][12]);
    // Opening the value with the fixture's key proves both the cipher layout and that the stored
    // token is the one in the members' environment.
    EXPECT_EQ(OpenLocalWrapped(*pool[10], f.master_key()), admin_token);

    // The payload is compared as text, so key order and the absence of spaces matter. The volume
    // id in it links the task to this member.
    const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const Row& t) {
      return t[3] == R"({"size_mb":10240,"volume_id":")" + *vol[0] + "\"}";
    });
    ASSERT_NE(task, tasks.end());
    EXPECT_TRUE(std::regex_match(*(*task)[0], uuid4));
    EXPECT_EQ((*task)[1], expected_nodes[k]);
    EXPECT_EQ((*task)[2], "create_volume");
    EXPECT_EQ((*task)[4], "pending");
    for (const auto* id : {&app[0], &vol[0], &pool[0], &(*task)[0]}) ids.insert(**id);
  }
  // Four rows for each of three members: app, volume, pool and task.
  EXPECT_EQ(ids.size(), 12u);  // every row has its own id
  // The cluster key is a UUID of its own, not the first pool's id used again.
  EXPECT_NE(pools[0][12], pools[0][0]);

  // The statements, in order, as the server received them.
  const std::vector<std::string> want = {
      "BEGIN",
      "SELECT pg_advisory_xact_lock(714882995)",
      "SELECT EXISTS(SELECT 1 FROM s3_pools WHERE cluster_key IS NOT NULL AND status NOT IN ('deleted','retired'))",
      "INSERT INTO tenants(id,name,slug,api_key_hash,limits)\n VALUES($1,'Platform','platform','\\x'::bytea,'{}') ON "
      "CONFLICT(id) DO NOTHING",
      "SELECT id FROM nodes WHERE status='ready' AND last_seen_at>now()-$1::interval\n ORDER BY vms_count,id LIMIT 3",
      "SELECT COALESCE(MAX(port),$1-1)+1 FROM s3_pools",
  };
  // Six statements before the members, four for each of three members, and the COMMIT: 6 + 12 + 1
  // = 19. The test stops on another count because the indexes below reach 18.
  ASSERT_EQ(got.size(), 19u) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // Member k's block starts at 6 + 4k, so the third fills 14 to 17. App, volume, pool, task is the
  // order in which ids become available: each later row names an earlier one.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(got[6 + 4 * k],
              "INSERT INTO apps(id,tenant_id,name,slug,image,port,env,restart_policy,is_s3_pool)\n   "
              "VALUES($1,$2,$3,$3,$4,3900,$5,'always',true)");
    EXPECT_EQ(got[7 + 4 * k],
              "INSERT INTO volumes(id,tenant_id,app_id,size_mb,status,node_id)\n   VALUES($1,$2,$3,$4,'provisioning',$5)");
    EXPECT_EQ(got[8 + 4 * k],
              "INSERT INTO s3_pools(id,app_id,tenant_id,slug,version,image,size_mb,status,volume_id,port,admin_token,"
              "kek_id,cluster_key)\n   VALUES($1,$2,$3,$4,$5,$6,$7,'provisioning',$8,$9,$10,$11,$12)");
    EXPECT_EQ(got[9 + 4 * k],
              "INSERT INTO tasks(id,node_id,type,payload,status) VALUES($1,$2,'create_volume',$3,'pending')");
  }
  EXPECT_EQ(got[18], "COMMIT");
  // The server logs the interval parameter in its own output form.
  EXPECT_NE(PgServer::Shared().StatementLog().find("$1 = '00:00:30'"), std::string::npos);
}

// The second run takes the lock, finds the live cluster and rolls back before it reaches the
// tenant insert, yet reports success just as the first did.
TEST(CommandCreation, RerunWritesNothingAndLogsTheSameLine) {
  CommandFixture f;
  ASSERT_EQ(f.Run().exit_status, 0);
  // Joins each pool's id and wrapped token into one string, ordered by id so that it is stable;
  // replacing a pool or wrapping its token again would change it.
  const std::string before = f.Value("SELECT string_agg(id::text || admin_token, ',' ORDER BY id) FROM s3_pools");
  const auto statements = PgServer::Shared().Statements(f.database()).size();

  const CommandResult r = f.Run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LogLine(r.err), kCommitted);
  // One tenant plus four rows for each of three members, the same total as after the first run.
  EXPECT_EQ(f.WrittenRows(), 13);
  EXPECT_EQ(f.Value("SELECT string_agg(id::text || admin_token, ',' ORDER BY id) FROM s3_pools"), before);
  // The list is compared whole, so one extra statement, even a harmless read, fails the test.
  EXPECT_EQ(StatementsSince(f, statements),
            (std::vector<std::string>{"BEGIN", "SELECT pg_advisory_xact_lock(714882995)",
                                      "SELECT EXISTS(SELECT 1 FROM s3_pools WHERE cluster_key IS NOT NULL AND status "
                                      "NOT IN ('deleted','retired'))", "ROLLBACK"}));
}

// What counts as an existing cluster, and how ports follow every existing pool.
TEST(CommandCreation, ExistingPoolsDecideAndPortsFollowTheGreatest) {
  struct Case {
    std::string name;
    std::string pool_status;
    bool cluster_key;
    bool creates;
  };
  // Only a pool that has a cluster key and is neither deleted nor retired blocks a creation; the
  // last case is running but lacks the key.
  const std::vector<Case> cases = {
      {"provisioning HA pool", "provisioning", true, false},
      {"running HA pool", "running", true, false},
      {"deleted HA pool", "deleted", true, true},
      {"retired HA pool", "retired", true, true},
      {"pool outside a cluster", "running", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, since a cluster created by one would count as existing in the
    // next.
    CommandFixture f;
    // The seeded tenant has a different id from the Platform one, so an unwanted Platform insert
    // would show up in the row count.
    f.Exec("INSERT INTO tenants(id,name,slug,api_key_hash) VALUES('00000000-0000-0000-0000-000000000009','T','t','')");
    // Port 70000 lies above the default base of 64120, which makes it visible whether the old
    // pool's port was taken into account.
    f.Exec("INSERT INTO s3_pools(id,tenant_id,slug,status,port,cluster_key) VALUES(gen_random_uuid(),"
           "'00000000-0000-0000-0000-000000000009','old','" + c.pool_status + "',70000," +
           (c.cluster_key ? "gen_random_uuid()" : "NULL") + ")");
    const CommandResult r = f.Run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LogLine(r.err), kCommitted);
    if (c.creates) {
      // The greatest port is taken without regard to status, so even a deleted or retired pool at
      // 70000 pushes the first new member to 70001.
      EXPECT_EQ(f.Value("SELECT string_agg(port::text, ',' ORDER BY port) FROM s3_pools WHERE slug <> 'old'"),
                "70001,70002,70003");
    } else {
      EXPECT_EQ(f.WrittenRows(), 2);  // the seeded tenant and pool only: not even the Platform tenant
    }
  }
}

// Settings that shape the rows: the version by byte order, the registry, the sizes and the TTL.
TEST(CommandCreation, SettingsShapeTheRows) {
  CommandFixture f;
  // As bytes "2.10" sorts before "2.3", because '1' is less than '3', so 2.3 is the greatest and
  // wins, although 2.10 would be newer as a version number.
  const CommandResult r = f.Run(With(
      f.Env(), {{"VANTREL_S3_VERSIONS", R"({"2.10":"docker.io/x/garage:v2.10","2.3":"docker.io/dxflrs/garage:v2.3.0"})"},
                {"VANTREL_REGISTRY_ENABLED", "true"},
                {"VANTREL_REGISTRY_HOST", "reg.example"},
                {"VANTREL_S3_POOL_SIZE_MB", "512"},
                {"VANTREL_S3_PORT_BASE", "9000"},
                {"NODE_TTL", "1m30s"}}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // DISTINCT yields a single row only if all the pools agree. The registry host and "library" take
  // the place of "docker.io" in the image name.
  EXPECT_EQ(f.Query("SELECT DISTINCT version, image, size_mb FROM s3_pools"),
            (std::vector<Row>{{"2.3", "reg.example/library/dxflrs/garage:v2.3.0", "512"}}));
  // Without earlier pools the first port is the configured base itself, 9000, and not the one
  // after it.
  EXPECT_EQ(f.Value("SELECT string_agg(port::text, ',' ORDER BY port) FROM s3_pools"), "9000,9001,9002");
  EXPECT_EQ(f.Value("SELECT DISTINCT image FROM apps"), "reg.example/library/dxflrs/garage:v2.3.0");
  EXPECT_EQ(f.Value("SELECT count(*) FROM tasks WHERE payload::text LIKE '{\"size_mb\":512,%'"), "3");
  // The 1m30s setting differs from the default of 30 seconds, so an ordinary run elsewhere in the
  // log cannot satisfy this.
  EXPECT_NE(PgServer::Shared().StatementLog().find("$1 = '00:01:30'"), std::string::npos);
}

// The tenant insert does nothing on an id conflict, so a row under the Platform id keeps its name,
// slug, hash and limits while the creation goes ahead.
TEST(CommandCreation, ExistingPlatformTenantIsLeftAlone) {
  CommandFixture f;
  f.Exec("INSERT INTO tenants(id,name,slug,api_key_hash,limits) VALUES('00000000-0000-0000-0000-000000000001',"
         "'Renamed','renamed','\\x01','{\"a\":1}')");
  ASSERT_EQ(f.Run().exit_status, 0);
  // The limits went in as {"a":1} and come back with a space after the colon, which is how
  // PostgreSQL prints jsonb.
  EXPECT_EQ(f.Query("SELECT name, slug, encode(api_key_hash,'hex'), limits::text FROM tenants"),
            (std::vector<Row>{{"Renamed", "renamed", "01", R"({"a": 1})"}}));
}

// The key service mode: the wrapped value names the key, and holds what the service returned.
TEST(CommandCreation, KeyServiceWrapsTheAdminToken) {
  CommandFixture f;
  // The reply is the request's plaintext behind "CT:", so the test can work out the stored value.
  // It is not valid base64, so it must be stored as received.
  HttpServer kms([](const HttpRequest& req) {
    const json body = json::parse(req.body);
    return HttpResponse::Json(200, json{{"name", "v1"}, {"ciphertext", "CT:" + body["plaintext"].get<std::string>()}}.dump());
  });
  // Built from scratch instead of from f.Env(), so no master key is set: this mode has to work
  // without one. The base URL ends in a slash, and the target below must still have just one.
  const CommandResult r = f.Run({{"DATABASE_URL", f.url()},
                                 {"VANTREL_KMS", "gcp"},
                                 {"VANTREL_KMS_URL", kms.url() + "/v1/"},
                                 {"VANTREL_KMS_KEY", "projects/p/locations/l/keyRings/r/cryptoKeys/k"},
                                 {"VANTREL_KMS_TOKEN", "kms-token-secret"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // One request for three pools: the token is wrapped once and shared. The test stops otherwise,
  // because the first request is read next.
  ASSERT_EQ(kms.request_count(), 1u);
  const HttpRequest req = kms.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/projects/p/locations/l/keyRings/r/cryptoKeys/k:encrypt");
  EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer kms-token-secret"});
  const std::string plaintext = json::parse(req.body)["plaintext"];
  // 48 characters are sixteen groups of three, hence 64 characters of base64 without padding.
  EXPECT_EQ(plaintext.size(), 64u);

  const std::string token = json::parse(f.Value("SELECT env::text FROM apps LIMIT 1"))["VANTREL_S3_ADMIN_TOKEN"];
  EXPECT_EQ(f.Query("SELECT DISTINCT admin_token, kek_id FROM s3_pools"),
            (std::vector<Row>{{"vtrv1:projects/p/locations/l/keyRings/r/cryptoKeys/k:CT:" + plaintext,
                               "projects/p/locations/l/keyRings/r/cryptoKeys/k"}}));
  // The service was handed the very token the members' environment holds.
  EXPECT_EQ(Base64Decode(plaintext), token);
  EXPECT_EQ(r.err.find("kms-token-secret"), std::string::npos);
}

// A refusal after some members' rows went in leaves no row of any member.
TEST(CommandAtomicity, RefusedTaskOfMemberTwoLeavesNothing) {
  CommandFixture f;
  // The trigger counts tasks before each insert: the first sees 0 and passes, the second sees 1
  // and raises. By then the tenant, member one's four rows and member two's app, volume and pool
  // are in, so eight rows have to be undone.
  f.Exec(R"(CREATE FUNCTION refuse_second() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM tasks) >= 1 THEN RAISE EXCEPTION 'second task refused'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_second BEFORE INSERT ON tasks FOR EACH ROW EXECUTE FUNCTION refuse_second();)");
  const CommandResult r = f.Run();
  EXPECT_EQ(r.exit_status, 1);
  // The raw string needs the delimiter x because the text itself contains a parenthesis followed
  // by a quote. P0001 is the SQLSTATE of a plain RAISE EXCEPTION.
  EXPECT_EQ(LogLine(r.err), R"x(ERROR HA pool creation failed reason="ERROR: second task refused (SQLSTATE P0001)")x");
  EXPECT_EQ(f.WrittenRows(), 0);
  ExpectNoSecrets(f, r);
}

// Server errors reach the log without their DETAIL, which would echo the row and its secrets.
TEST(CommandAtomicity, RejectedRowIsNotEchoed) {
  CommandFixture f;
  // The env of any member is much longer than ten characters, so the very first app insert is
  // rejected while it carries the plain admin token.
  f.Exec("ALTER TABLE apps ADD CONSTRAINT short_env CHECK (length(env::text) < 10)");
  const CommandResult r = f.Run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(LogLine(r.err), "ERROR HA pool creation failed reason=\"ERROR: new row for relation \\\"apps\\\" violates "
                            "check constraint \\\"short_env\\\" (SQLSTATE 23514)\"");
  EXPECT_EQ(f.WrittenRows(), 0);
  ExpectNoSecrets(f, r);

  // The constraint has to go first, or the next run would fail on it again and never reach the
  // duplicate name.
  f.Exec("ALTER TABLE apps DROP CONSTRAINT short_env");
  f.Exec("INSERT INTO tenants(id,name,slug,api_key_hash) VALUES('00000000-0000-0000-0000-000000000009','T','t','')");
  // Takes the name of member two, so member one's rows are already in when the run fails.
  f.Exec("INSERT INTO apps(id,tenant_id,name,slug,image) VALUES(gen_random_uuid(),"
         "'00000000-0000-0000-0000-000000000009','s3-ha-c2','x','x')");
  const CommandResult clash = f.Run();
  EXPECT_EQ(clash.exit_status, 1);
  EXPECT_EQ(LogLine(clash.err), "ERROR HA pool creation failed reason=\"ERROR: duplicate key value violates unique "
                                "constraint \\\"apps_name_key\\\" (SQLSTATE 23505)\"");
  // Just the seeded tenant and app; member one and the Platform tenant were rolled back.
  EXPECT_EQ(f.WrittenRows(), 2);
}

// The advisory lock puts the runs in a queue. The first creates the cluster and commits; each
// later one looks only once it holds the lock, sees the committed pools and reports success
// without writing.
TEST(CommandConcurrency, TenRunsAtOnceLeaveOneCluster) {
  CommandFixture f;
  // Sized in advance because each thread keeps a reference to its element, which growing the
  // vector would invalidate.
  std::vector<CommandResult> results(10);
  std::vector<std::thread> runs;
  for (auto& r : results) runs.emplace_back([&f, &r] { r = f.Run(); });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LogLine(r.err), kCommitted);
  }
  // A single distinct cluster key shows that the three pools come from one run and not from a
  // mixture.
  EXPECT_EQ(f.Query("SELECT (SELECT count(*) FROM tenants), (SELECT count(*) FROM apps), (SELECT count(*) FROM "
                    "volumes), (SELECT count(*) FROM s3_pools), (SELECT count(*) FROM tasks), (SELECT count(DISTINCT "
                    "cluster_key) FROM s3_pools)"),
            (std::vector<Row>{{"1", "3", "3", "3", "3", "1"}}));
}

// A second session holding the lock: the run gives up at its 30-second deadline and leaves no
// statement of its own waiting on the server.
TEST(CommandDeadline, HeldLockEndsTheRunAtItsDeadline) {
  CommandFixture f;
  // A plain libpq connection, since the lock must stay held across several calls while the command
  // runs.
  PGconn* holder = PQconnectdb(f.url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // The lock lasts until its transaction ends; without BEGIN it would be released as soon as the
  // SELECT finished.
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "SELECT pg_advisory_xact_lock(714882995)"));

  const CommandResult r = f.Run();
  EXPECT_EQ(r.exit_status, 1);
  // One second of slack below the 30-second deadline. The upper bound stays well under the 90
  // seconds Run allows, so the command must have ended by itself.
  EXPECT_GE(r.elapsed, std::chrono::seconds(29));
  EXPECT_LT(r.elapsed, std::chrono::seconds(40));
  const std::string line = LogLine(r.err);
  EXPECT_EQ(line.rfind("ERROR HA pool creation failed reason=", 0), 0u) << r.err;
  EXPECT_NE(line.find("context deadline exceeded"), std::string::npos) << r.err;
  // Leaves out the asking session and the lock holder. A session waiting for a lock counts as
  // active, so a statement the run had abandoned would be found here.
  EXPECT_EQ(f.Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                    "pg_backend_pid() AND pid <> " + std::to_string(PQbackendPID(holder)) +
                    " AND state = 'active'"),
            "0");
  // The lock is given up only after the activity check; released earlier, a leftover waiter could
  // finish and go unnoticed.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_EQ(f.WrittenRows(), 0);
}

}  // namespace
}  // namespace testing_support
