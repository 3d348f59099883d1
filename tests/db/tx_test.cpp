// Transactions against a real server, with and without pipelining: flights and their results in
// order, failures and skipped statements, server error texts, commit, rollback, the deadline with
// its cancel request, and a backend terminated mid-wait.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "tests/support/pg_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PgServer;
using testing_support::Query;
using testing_support::QueryValue;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kInsertTenant =
    "INSERT INTO tenants(id,name,slug,api_key_hash,limits) VALUES($1,$2,$3,'\\x'::bytea,'{}')";
// Division by zero while it runs, not while it is planned, so that the server logs it as executed.
constexpr const char* kFailsWhenRun = "SELECT 1/count(*) FROM tenants";
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(714882995)";

// A session of its own, outside the layer under test, that can hold a lock while a test runs.
class Session {
 public:
  explicit Session(const std::string& url)
      : conn_(PQconnectdb((url + "?application_name=" + std::string(PgServer::kHelperApplication)).c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_);
  }
  ~Session() { PQfinish(conn_); }
  void Exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQerrorMessage(conn_);
    }
    PQclear(r);
  }

 private:
  PGconn* conn_;
};

// Polls `done` until it holds or ten seconds pass.
template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class TxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    url_ = server().CreateDatabase("tx");
    db_ = testing_support::DatabaseOf(url_);
    auto pool = db::Pool::New(url_, {.pipeline = GetParam()});
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
  }

  static PgServer& server() { return PgServer::Shared(); }
  static base::Context ctx() { return base::Context::WithTimeout(20s); }

  db::Tx Begin() {
    auto tx = pool_->Begin(ctx());
    if (!tx) {
      ADD_FAILURE() << tx.error().message();
      std::abort();
    }
    return std::move(*tx);
  }

  std::string Count(const char* table) { return QueryValue(url_, std::string("SELECT count(*) FROM ") + table); }

  // The statements of this test's database as the server logged them.
  std::vector<std::string> Logged() { return server().Statements(db_); }

  // Sessions of ours in this database other than the asking one, in the given state.
  std::string Sessions(const char* where) {
    return QueryValue(url_, std::string("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                        "AND pid <> pg_backend_pid() AND ") +
                                where);
  }

  std::string url_;
  std::string db_;
  std::unique_ptr<db::Pool> pool_;
};

INSTANTIATE_TEST_SUITE_P(Modes, TxTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pipeline" : "OneByOne"; });

TEST_P(TxTest, FlightGivesResultsInOrder) {
  auto tx = Begin();
  const std::vector<db::Statement> flight = {
      {"SELECT 1 AS a, 'x' AS b", {}},
      {"SELECT $1::text, $2::int + 1, $3::text IS NULL", {"héllo \"quoted\"\n", "41", std::nullopt}},
      {kInsertTenant, {kTenant, "Platform", "platform"}},
      {"SELECT generate_series(1, 3)", {}},
      {"SELECT NULL::text", {}},
  };
  auto results = tx.Run(ctx(), flight);
  ASSERT_EQ(results.size(), flight.size());
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(results[0]->columns(), 2);
  EXPECT_EQ(results[0]->text(0, 1), "x");
  EXPECT_EQ(results[1]->text(0, 0), "héllo \"quoted\"\n");
  EXPECT_EQ(results[1]->text(0, 1), "42");
  EXPECT_EQ(results[1]->text(0, 2), "t");
  EXPECT_EQ(results[2]->command_tag(), "INSERT 0 1");
  EXPECT_EQ(results[2]->size(), 0);
  ASSERT_EQ(results[3]->size(), 3);
  EXPECT_EQ(results[3]->text(2, 0), "3");
  EXPECT_TRUE(results[4]->is_null(0, 0));
  EXPECT_TRUE(results[4]->is_null(5, 5));  // outside the result
  EXPECT_TRUE(tx.Run(ctx(), {}).empty());

  ASSERT_TRUE(tx.Commit(ctx()));
  EXPECT_EQ(Count("tenants"), "1");
  // BEGIN went out with the first flight, then each statement once, then COMMIT.
  const std::vector<std::string> want = {"BEGIN",
                                         "SELECT 1 AS a, 'x' AS b",
                                         "SELECT $1::text, $2::int + 1, $3::text IS NULL",
                                         kInsertTenant,
                                         "SELECT generate_series(1, 3)",
                                         "SELECT NULL::text",
                                         "COMMIT"};
  EXPECT_EQ(Logged(), want);
}

TEST_P(TxTest, FirstFailureIsReportedAndTheRestAreNotRun) {
  auto tx = Begin();
  auto results = tx.Run(ctx(), std::vector<db::Statement>{{"SELECT 1", {}},
                                                          {kFailsWhenRun, {}},
                                                          {"SELECT 2", {}},
                                                          {kInsertTenant, {kTenant, "P", "p"}}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(db::SqlState(results[1].error()), "22012");
  for (int i : {2, 3}) {
    ASSERT_FALSE(results[i]);
    EXPECT_TRUE(results[i].error().Is(db::NotRun()));
    EXPECT_EQ(results[i].error().message(), "not run: an earlier statement failed");
    EXPECT_EQ(db::SqlState(results[i].error()), "");
  }
  // The transaction is aborted now; the server says so for the next flight.
  auto next = tx.Query(ctx(), "SELECT 3");
  ASSERT_FALSE(next);
  EXPECT_EQ(db::SqlState(next.error()), "25P02");
  tx.Rollback(ctx());

  const std::vector<std::string> want = {"BEGIN", "SELECT 1", kFailsWhenRun};
  auto logged = Logged();
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 3), want);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "SELECT 2"), 0);
  EXPECT_EQ(Count("tenants"), "0");
}

TEST_P(TxTest, ServerErrorsLeaveOutDetailThatEchoesValues) {
  testing_support::Exec(url_, "CREATE TABLE guarded(v text CHECK (length(v) < 5))");
  testing_support::Exec(url_, std::string(kInsertTenant), {kTenant, "Platform", "platform"});
  const std::string secret = "plain-admin-token-0123456789";
  const std::string env = "{\"VANTREL_S3_ADMIN_TOKEN\":\"" + secret + "\"}";
  const char* app =
      "INSERT INTO apps(id,tenant_id,name,slug,image,port,env,restart_policy,is_s3_pool) "
      "VALUES($1,$2,$3,$3,'img',3900,$4,'always',true)";
  testing_support::Exec(url_, app, {"11111111-1111-4111-8111-111111111111", kTenant, "s3-ha-c1", env});

  const struct {
    db::Statement statement;
    std::string want;
  } cases[] = {
      {{"INSERT INTO guarded VALUES($1)", {secret}},
       "ERROR: new row for relation \"guarded\" violates check constraint \"guarded_v_check\" (SQLSTATE 23514)"},
      {{app, {"22222222-2222-4222-8222-222222222222", kTenant, "s3-ha-c1", env}},
       "ERROR: duplicate key value violates unique constraint \"apps_name_key\" (SQLSTATE 23505)"},
      {{"INSERT INTO apps(id,tenant_id,name,slug,image) VALUES($1,$2,$3,$3,'i')",
        {"33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444", secret}},
       "ERROR: insert or update on table \"apps\" violates foreign key constraint \"apps_tenant_id_fkey\" "
       "(SQLSTATE 23503)"},
      {{"SELECT nosuchcolumn FROM apps", {}}, "ERROR: column \"nosuchcolumn\" does not exist (SQLSTATE 42703)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto tx = Begin();
    auto r = tx.Query(ctx(), c.statement.sql, c.statement.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
  }
}

TEST_P(TxTest, TransactionNotEndedIsRolledBack) {
  {
    auto tx = Begin();
    auto r = tx.Query(ctx(), kInsertTenant, {kTenant, "First", "first"});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The same connection serves the next transaction: had the first not been rolled back, this
  // commit would carry its row too.
  auto tx = Begin();
  ASSERT_TRUE(tx.Commit(ctx(), std::vector<db::Statement>{
                                   {kInsertTenant, {"00000000-0000-0000-0000-000000000002", "Second", "second"}}}));
  EXPECT_EQ(Query(url_, "SELECT slug FROM tenants"), (std::vector<testing_support::Row>{{"second"}}));
  EXPECT_EQ(Sessions("state = 'idle in transaction'"), "0");
  EXPECT_EQ(QueryValue(url_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"), "2");
}

TEST_P(TxTest, TransactionNeverSentSendsNothing) {
  {
    auto tx = Begin();
    tx.Rollback(ctx());
  }
  { auto tx = Begin(); }
  {
    auto tx = Begin();
    EXPECT_TRUE(tx.Commit(ctx()));
    EXPECT_FALSE(tx.Commit(ctx()));
    auto after = tx.Query(ctx(), "SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "transaction already ended");
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_P(TxTest, RollbackEndsTheTransaction) {
  auto tx = Begin();
  ASSERT_TRUE(tx.Query(ctx(), kInsertTenant, {kTenant, "P", "p"}));
  tx.Rollback(ctx());
  tx.Rollback(ctx());
  EXPECT_EQ(Count("tenants"), "0");
  EXPECT_TRUE(Eventually([&] { return Sessions("state = 'idle in transaction'") == "0"; }));
  const std::vector<std::string> want = {"BEGIN", kInsertTenant, "ROLLBACK"};
  EXPECT_TRUE(Eventually([&] { return Logged() == want; }));
}

TEST_P(TxTest, CommitSendsItsStatementsThenCommit) {
  auto tx = Begin();
  ASSERT_TRUE(tx.Query(ctx(), kInsertTenant, {kTenant, "P", "p"}));
  std::vector<db::Statement> before;
  for (int i = 1; i <= 3; ++i) {
    before.push_back({"INSERT INTO nodes(id,status,last_seen_at,vms_count) VALUES($1,'ready',now(),$2)",
                      {"00000000-0000-4000-8000-00000000000" + std::to_string(i), std::to_string(i)}});
  }
  ASSERT_TRUE(tx.Commit(ctx(), before));
  EXPECT_EQ(Count("nodes"), "3");
  EXPECT_EQ(Count("tenants"), "1");
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged.front(), "BEGIN");
  EXPECT_EQ(logged.back(), "COMMIT");
}

TEST_P(TxTest, FailedCommitLeavesNothingAndTheConnectionClean) {
  {
    auto tx = Begin();
    auto st = tx.Commit(ctx(), std::vector<db::Statement>{{kInsertTenant, {kTenant, "A", "same"}},
                                                          {kInsertTenant, {"00000000-0000-0000-0000-000000000002",
                                                                           "B", "same"}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "ERROR: duplicate key value violates unique constraint \"tenants_slug_key\" (SQLSTATE 23505)");
  }
  {
    // An earlier failure that the caller let pass: COMMIT answers ROLLBACK, which is no success.
    auto tx = Begin();
    ASSERT_TRUE(tx.Query(ctx(), kInsertTenant, {kTenant, "A", "a"}));
    ASSERT_FALSE(tx.Query(ctx(), "SELECT 1/0"));
    auto st = tx.Commit(ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "transaction rolled back at commit: an earlier statement failed");
  }
  {
    // A parameter the text form cannot carry stops the flight before it: COMMIT is not sent.
    auto tx = Begin();
    auto st = tx.Commit(ctx(), std::vector<db::Statement>{{kInsertTenant, {kTenant, "A", "a"}},
                                                          {kInsertTenant, {kTenant, std::string("A\0B", 3), "b"}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "parameter $2 holds a NUL byte");
  }
  EXPECT_EQ(Count("tenants"), "0");
  auto tx = Begin();
  ASSERT_TRUE(tx.Commit(ctx(), std::vector<db::Statement>{{kInsertTenant, {kTenant, "C", "c"}}}));
  EXPECT_EQ(Query(url_, "SELECT slug FROM tenants"), (std::vector<testing_support::Row>{{"c"}}));
  EXPECT_EQ(Sessions("state = 'idle in transaction'"), "0");
}

TEST_P(TxTest, DeadlineCancelsTheWaitingStatement) {
  Session holder(url_);
  holder.Exec("BEGIN");
  holder.Exec(kLock);

  auto tx = Begin();
  const auto short_ctx = base::Context::WithTimeout(500ms);
  auto results = tx.Run(short_ctx, std::vector<db::Statement>{{kLock, {}}, {"SELECT 1", {}}});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::Context::DeadlineExceeded()));
    EXPECT_EQ(r.error().message(), "waiting for the database: context deadline exceeded");
  }
  // The transaction is over; its connection is gone, and no statement of ours waits on the lock.
  auto later = tx.Query(ctx(), "SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(base::Context::DeadlineExceeded()));
  EXPECT_TRUE(Eventually([&] { return Sessions("wait_event_type = 'Lock'") == "0"; }));
  EXPECT_TRUE(Eventually([&] { return Sessions("backend_type = 'client backend'") == "1"; }));  // the holder
  holder.Exec("COMMIT");

  // A deadline already passed sends nothing and leaves the transaction usable.
  auto tx2 = Begin();
  auto expired = tx2.Query(base::Context::WithTimeout(0s), "SELECT 1");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::Context::DeadlineExceeded()));
  auto fine = tx2.Query(ctx(), "SELECT 4");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->text(0, 0), "4");
}

TEST_P(TxTest, TerminatedBackendFailsEveryOutstandingStatement) {
  Session holder(url_);
  holder.Exec("BEGIN");
  holder.Exec(kLock);

  auto tx = Begin();
  auto pid = tx.Query(ctx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string backend(pid->text(0, 0));

  std::thread terminator([&] {
    Eventually([&] {
      return QueryValue(url_, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = 'Lock'",
                        {backend}) == "1";
    });
    QueryValue(url_, "SELECT pg_terminate_backend($1)", {backend});
  });
  auto results = tx.Run(ctx(), std::vector<db::Statement>{{kLock, {}}, {"SELECT 1", {}}, {"SELECT 2", {}}});
  terminator.join();

  ASSERT_EQ(results.size(), 3u);
  // In pipeline mode all three are outstanding; one by one only the first was sent.
  const std::string text = results[0] ? std::string() : results[0].error().message();
  EXPECT_NE(text.find("terminating connection due to administrator command"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(results[0].error().Is(base::Context::DeadlineExceeded()));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  tx.Rollback(ctx());
  holder.Exec("COMMIT");

  // The pool opens a new connection for the next transaction.
  auto next = Begin();
  auto rows = next.Query(ctx(), "SELECT 5");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "5");
}

}  // namespace
