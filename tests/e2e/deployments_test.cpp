// End to end, the ways the command meets a real deployment: fifty runs at once, PgBouncer in
// transaction pooling mode in front of the server, a connection string with several hosts, and
// libpq's own environment (application name, password file, service file, SSL mode, connect
// timeout). The built s3-ha binary runs against a throw-away PostgreSQL.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/e2e/command_fixture.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/pgbouncer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The row counts of the member tables, and the number of clusters.
std::string Counts(const CommandFixture& f) {
  return f.RowCounts() + "," + f.Value("SELECT count(DISTINCT cluster_key) FROM s3_pools");
}
constexpr char kOneCluster[] = "1,3,3,3,3,1";

// The statements a run sent to the fixture's database from position `from` on, without the
// pooler's own session statements. Continuation lines lose the tab the server's log puts in front.
std::vector<std::string> RunStatements(const CommandFixture& f, std::size_t from) {
  std::vector<std::string> out;
  for (std::string& s : StatementsSince(f, from)) {
    if (s.starts_with("SET ") || s.starts_with("RESET ") || s.starts_with("DISCARD ")) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CommandResult> RunAtOnce(const CommandFixture& f, const Env& env, int runs) {
  std::vector<CommandResult> results(static_cast<std::size_t>(runs));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&f, &env, &r] { r = f.Run(env); });
  for (auto& t : threads) t.join();
  return results;
}

// Fifty runs started together: one creates, forty-nine wait on the lock and find its cluster. The
// server allows more sessions than runs (its default of 100), as a production server would.
TEST(DeploymentLoad, FiftyRunsAtOnceLeaveOneCluster) {
  Exec(PgServer::Shared().Url("postgres"), "ALTER SYSTEM SET max_connections = 100");
  PgServer::Shared().Restart();
  CommandFixture f;
  const std::vector<CommandResult> results = RunAtOnce(f, f.Env(), 50);
  for (const CommandResult& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LogLine(r.err), kCommitted) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.elapsed, 30s);  // none waited past its deadline
  }
  EXPECT_EQ(Counts(f), kOneCluster);
}

// PgBouncer in transaction pooling mode: the run's statements reach the server exactly as they do
// directly (unnamed statements only, one transaction per run), for a creation and for a rerun.
TEST(DeploymentPgBouncer, CreationAndRerunAsDirect) {
  PgBouncer bouncer(PgServer::Shared(), PgBouncer::Auth::kMd5);
  CommandFixture direct;
  CommandFixture pooled;
  const Env through = With(
      pooled.Env(), {{"DATABASE_URL", bouncer.Url(pooled.database(), PgServer::kAppRole, PgServer::kAppPassword)}});

  const std::size_t direct_from = PgServer::Shared().Statements(direct.database()).size();
  const CommandResult d = direct.Run();
  ASSERT_EQ(d.exit_status, 0) << d.err;
  const std::size_t pooled_from = PgServer::Shared().Statements(pooled.database()).size();
  const CommandResult p = pooled.Run(through);
  ASSERT_EQ(p.exit_status, 0) << p.err << bouncer.Log();
  EXPECT_EQ(LogLine(p.err), kCommitted);
  EXPECT_EQ(Counts(pooled), kOneCluster);
  EXPECT_EQ(pooled.Value("SELECT string_agg(port::text, ',' ORDER BY port) FROM s3_pools"), "64120,64121,64122");
  const std::vector<std::string> direct_statements = RunStatements(direct, direct_from);
  EXPECT_EQ(direct_statements.size(), 19u);
  EXPECT_EQ(RunStatements(pooled, pooled_from), direct_statements);

  const std::size_t direct_again = PgServer::Shared().Statements(direct.database()).size();
  const std::size_t pooled_again = PgServer::Shared().Statements(pooled.database()).size();
  ASSERT_EQ(direct.Run().exit_status, 0);
  const CommandResult rerun = pooled.Run(through);
  EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_EQ(LogLine(rerun.err), kCommitted);
  EXPECT_EQ(Counts(pooled), kOneCluster);
  // The run does not wait for the answer to its ROLLBACK before it exits; the pooler, seeing the
  // client go while the server is in a transaction, may drop the server connection before passing
  // the ROLLBACK on. The server rolls back either way.
  auto without_rollback = [](std::vector<std::string> statements) {
    if (!statements.empty() && statements.back() == "ROLLBACK") statements.pop_back();
    return statements;
  };
  EXPECT_EQ(without_rollback(RunStatements(pooled, pooled_again)),
            without_rollback(RunStatements(direct, direct_again)));
  EXPECT_EQ(rerun.err.find(PgServer::kAppPassword), std::string::npos);
}

// Ten runs through a pooler with fewer server connections than runs: the waiting ones queue in
// the pooler or on the lock, and all find the one cluster.
TEST(DeploymentPgBouncer, TenRunsAtOnceLeaveOneCluster) {
  PgBouncer bouncer(PgServer::Shared(), PgBouncer::Auth::kTrust, 4);
  CommandFixture f;
  const std::vector<CommandResult> results =
      RunAtOnce(f, With(f.Env(), {{"DATABASE_URL", bouncer.Url(f.database())}}), 10);
  for (const CommandResult& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LogLine(r.err), kCommitted) << r.err;
  }
  EXPECT_EQ(Counts(f), kOneCluster);
}

// A failure through the pooler is the server's, as directly; the pooler's server connection is
// left clean for the next run.
TEST(DeploymentPgBouncer, RefusedInsertRollsBackAndTheNextRunWorks) {
  PgBouncer bouncer(PgServer::Shared(), PgBouncer::Auth::kTrust, 1);
  CommandFixture f;
  const Env through = With(f.Env(), {{"DATABASE_URL", bouncer.Url(f.database())}});
  f.Exec("ALTER TABLE tasks ADD CONSTRAINT no_tasks CHECK (false)");
  const CommandResult refused = f.Run(through);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(LogLine(refused.err), std::string(kFailed) +
                                      "\"ERROR: new row for relation \\\"tasks\\\" violates check "
                                      "constraint \\\"no_tasks\\\" (SQLSTATE 23514)\"");
  EXPECT_EQ(f.WrittenRows(), 0);

  f.Exec("ALTER TABLE tasks DROP CONSTRAINT no_tasks");
  const CommandResult r = f.Run(through);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Counts(f), kOneCluster);
}

// Several hosts in the URL: libpq tries them in order.
TEST(DeploymentMultiHost, FirstHostDownRunSucceedsOnTheSecond) {
  CommandFixture f;
  const std::string url = "postgresql://app:" + std::string(PgServer::kAppPassword) +
                          "@127.0.0.1:" + std::to_string(FreePort()) +
                          ",127.0.0.1:" + std::to_string(PgServer::Shared().port()) + "/" + f.database() +
                          "?target_session_attrs=read-write";
  const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LogLine(r.err), kCommitted);
  EXPECT_LT(r.elapsed, 15s);
  EXPECT_EQ(Counts(f), kOneCluster);
}

TEST(DeploymentMultiHost, EveryHostDownGivesOneError) {
  CommandFixture f;
  const int first = FreePort();
  const int second = FreePort();
  const std::string url = "postgresql://app:" + std::string(PgServer::kAppPassword) +
                          "@127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(second) + "/" +
                          f.database() + "?target_session_attrs=read-write";
  const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}}));
  EXPECT_EQ(r.exit_status, 1);
  auto refused = [](int port) {
    return "connection to server at \\\"127.0.0.1\\\", port " + std::to_string(port) +
           " failed: Connection refused\\n\\tIs the server running on that host and accepting TCP/IP connections?";
  };
  EXPECT_EQ(LogLine(r.err), std::string(kFailed) + "\"" + refused(first) + "\\n" + refused(second) + "\"");
  EXPECT_EQ(r.err.find(PgServer::kAppPassword), std::string::npos);
  EXPECT_EQ(f.WrittenRows(), 0);
}

// libpq's environment, as its users expect it to work. The command's environment is exactly the
// one given here.
struct LibpqCase {
  std::string name;
  std::string database_url;                  // "{port}", "{db}" and "{dir}" are filled in
  Env env;                                   // the same
  std::map<std::string, std::string> files;  // written into the case's directory, mode 0600
  std::string line;                          // a regular expression over the log line
};

std::string Fill(std::string text, const CommandFixture& f, const TempDir& dir) {
  const std::pair<std::string, std::string> holes[] = {{"{port}", std::to_string(PgServer::Shared().port())},
                                                       {"{db}", f.database()},
                                                       {"{dir}", dir.path()},
                                                       {"{password}", std::string(PgServer::kAppPassword)}};
  for (const auto& [hole, value] : holes) {
    for (std::size_t p; (p = text.find(hole)) != std::string::npos;) text.replace(p, hole.size(), value);
  }
  return text;
}

// A refused login, without the closing quote: libpq adds where a password came from.
const std::string kRefusedLogin = Literal(std::string(kFailed) + "\"connection to server at \\\"127.0.0.1\\\", port ") +
                                  "[0-9]+" +
                                  Literal(
                                      " failed: FATAL:  password authentication failed for user "
                                      "\\\"app\\\"");

TEST(DeploymentLibpqEnvironment, HonouredAsLibpqUsersExpect) {
  const std::string committed = Literal(kCommitted);
  const std::vector<LibpqCase> cases = {
      {"password from PGPASSFILE",
       "postgresql://app@127.0.0.1:{port}/{db}",
       {{"PGPASSFILE", "{dir}/pgpass"}},
       {{"pgpass", "127.0.0.1:{port}:{db}:app:{password}\n"}},
       committed},
      {"wrong password in PGPASSFILE",
       "postgresql://app@127.0.0.1:{port}/{db}",
       {{"PGPASSFILE", "{dir}/pgpass"}},
       {{"pgpass", "127.0.0.1:{port}:*:app:wrong-password-from-the-file\n"}},
       kRefusedLogin + Literal("\\npassword retrieved from file \\\"") + "[^\"]+/pgpass" + Literal("\\\"\"")},
      {"service from PGSERVICE",
       "postgresql://",
       {{"PGSERVICEFILE", "{dir}/services"}, {"PGSERVICE", "controlplane"}},
       {{"services", "[controlplane]\nhost=127.0.0.1\nport={port}\ndbname={db}\nuser=app\npassword={password}\n"}},
       committed},
      {"service named in the connection string",
       "service=controlplane",
       {{"PGSERVICEFILE", "{dir}/services"}},
       {{"services", "[controlplane]\nhost=127.0.0.1\nport={port}\ndbname={db}\nuser=app\npassword={password}\n"}},
       committed},
      {"service named in a URL",
       "postgresql:///{db}?service=controlplane",
       {{"PGSERVICEFILE", "{dir}/services"}},
       {{"services", "[controlplane]\nhost=127.0.0.1\nport={port}\nuser=app\npassword={password}\n"}},
       committed},
      {"undefined service",
       "service=elsewhere",
       {{"PGSERVICEFILE", "{dir}/services"}},
       {{"services", "[controlplane]\nhost=127.0.0.1\n"}},
       Literal(std::string(kFailed) + "\"definition of service \\\"elsewhere\\\" not found\"")},
      {"PGSSLMODE=require against a server without TLS",
       "postgresql://app:{password}@127.0.0.1:{port}/{db}",
       {{"PGSSLMODE", "require"}},
       {},
       Literal(std::string(kFailed) + "\"connection to server at \\\"127.0.0.1\\\", port ") + "[0-9]+" +
           Literal(" failed: server does not support SSL, but SSL was required\"")},
      {"PGSSLMODE=disable",
       "postgresql://app:{password}@127.0.0.1:{port}/{db}",
       {{"PGSSLMODE", "disable"}},
       {},
       committed},
      {"refused password in a URL",
       "postgresql://app:refused-url-password@127.0.0.1:{port}/{db}",
       {},
       {},
       kRefusedLogin + "\""},
      {"refused password in keyword form",
       "host=127.0.0.1 port={port} dbname={db} user=app password='refused kw password'",
       {},
       {},
       kRefusedLogin + "\""},
  };
  for (const LibpqCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.WriteFile(name, Fill(content, f, dir));
    Env env = {{"VANTREL_MASTER_KEY", f.master_key_base64()}, {"DATABASE_URL", Fill(c.database_url, f, dir)}};
    for (const auto& [k, v] : c.env) env[k] = Fill(v, f, dir);
    const CommandResult r = f.Run(env);
    const bool works = c.line == committed;
    EXPECT_EQ(r.exit_status, works ? 0 : 1) << r.err;
    EXPECT_TRUE(std::regex_match(LogLine(r.err), std::regex(c.line))) << r.err;
    EXPECT_EQ(Counts(f), works ? kOneCluster : "0,0,0,0,0,0");
    for (const char* secret :
         {"app-test-password", "wrong-password-from-the-file", "refused-url-password", "refused kw password"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

// PGAPPNAME names the run's session on the server.
TEST(DeploymentLibpqEnvironment, ApplicationNameFromPGAPPNAME) {
  CommandFixture f;
  const CommandResult r = f.Run(With(f.Env(), {{"PGAPPNAME", "s3ha-operator-run"}}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The server's log prefix is "[pg <pid> <database> <application>] ".
  const std::regex lock_by_app(
      "\\[pg [0-9]+ " + f.database() +
      " s3ha-operator-run\\] LOG:  execute <unnamed>: SELECT pg_advisory_xact_lock\\(714882995\\)");
  EXPECT_TRUE(std::regex_search(PgServer::Shared().StatementLog(), lock_by_app));
}

// PGCONNECT_TIMEOUT (and connect_timeout) bound each connection attempt, as for any libpq client.
TEST(DeploymentLibpqEnvironment, ConnectTimeoutBoundsAHostThatNeverAnswers) {
  CommandFixture f;
  SilentListener silent;
  const std::string url = "postgresql://app@127.0.0.1:" + std::to_string(silent.port()) + "/x";
  const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}, {"PGCONNECT_TIMEOUT", "2"}}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(LogLine(r.err).rfind(kFailed, 0), 0u) << r.err;
  EXPECT_LT(r.elapsed, 10s);
}

// With a timeout per attempt, a first host that never answers gives way to the second.
TEST(DeploymentMultiHost, FirstHostNeverAnswersConnectTimeoutMovesOn) {
  CommandFixture f;
  SilentListener silent;
  const std::string url =
      "postgresql://app:" + std::string(PgServer::kAppPassword) + "@127.0.0.1:" + std::to_string(silent.port()) +
      ",127.0.0.1:" + std::to_string(PgServer::Shared().port()) + "/" + f.database() + "?connect_timeout=2";
  const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Counts(f), kOneCluster);
}

// A password holding a character that a URL must escape, written unescaped: libpq then reads part
// of it as the port ("/") or the host ("@") and quotes that part in its error. No part of the
// password may reach the log: such strings are refused before any connection.
TEST(DeploymentLibpqEnvironment, UnescapedPasswordNeverReachesTheLog) {
  CommandFixture f;
  const std::string port = std::to_string(PgServer::Shared().port());
  for (const std::string& url :
       {"postgresql://app:HeadOfPassword/TailOfPassword@127.0.0.1:" + port + "/" + f.database(),
        "postgresql://app:HeadOfPassword@TailOfPassword@127.0.0.1:" + port + "/" + f.database()}) {
    SCOPED_TRACE(url);
    const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(LogLine(r.err).rfind("ERROR ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("HeadOfPassword"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TailOfPassword"), std::string::npos) << r.err;
  }
}

// A password file that others may read is ignored by libpq, which says so on standard error by
// itself. Standard error must still hold the one log line only: such a file is refused up front.
TEST(DeploymentLibpqEnvironment, PasswordFileOpenToOthersLeavesOneLine) {
  CommandFixture f;
  TempDir dir;
  const std::string passfile = dir.WriteFile(
      "pgpass",
      "127.0.0.1:" + std::to_string(PgServer::Shared().port()) + ":*:app:" + std::string(PgServer::kAppPassword) + "\n",
      0644);
  const std::string url =
      "postgresql://app@127.0.0.1:" + std::to_string(PgServer::Shared().port()) + "/" + f.database();
  const CommandResult r = f.Run(With(f.Env(), {{"DATABASE_URL", url}, {"PGPASSFILE", passfile}}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(LogLine(r.err).rfind("ERROR ", 0), 0u) << r.err;
  EXPECT_EQ(f.WrittenRows(), 0);
}

}  // namespace
}  // namespace testing_support
