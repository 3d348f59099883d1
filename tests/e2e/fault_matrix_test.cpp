// End to end, the faults of a run: the built s3-ha binary against a throw-away PostgreSQL and a
// loopback key service, one row per fault of the database or the key service. Every row must end
// with exit status 1, exactly one ERROR line of its own form, no row of any member, and no secret
// on standard error. Each row is a test of its own, so the slow ones (the run's deadline, the key
// service's time limit) run beside the others.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/e2e/command_fixture.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_cert.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr char kKmsToken[] = "kms-token-of-the-fault-matrix";
constexpr char kKey[] = "projects/p/locations/l/keyRings/r/cryptoKeys/k";
constexpr char kWrongPassword[] = "wrong-password-of-the-fault-matrix";

// Everything one row may set up around the run.
struct Scene {
  CommandFixture f;
  TempDir dir;
  std::string app_url = PgServer::Shared().Url(f.database(), PgServer::kAppRole, PgServer::kAppPassword);
  std::unique_ptr<HttpServer> kms;
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder{nullptr, &PQfinish};

  // The key service settings in front of `kms`.
  Env Gcp() const { return {{"VANTREL_KMS", "gcp"}, {"VANTREL_KMS_URL", kms->url()}, {"VANTREL_KMS_KEY", kKey}}; }
  std::string EncryptUrl() const { return kms->url() + "/" + kKey + ":encrypt"; }
  // The start of the line of a failed key service request.
  std::string KmsFailure() const { return Literal(std::string(kFailed) + "\"kms " + EncryptUrl() + ": "); }
};

struct Expectation {
  Env env;           // over the base settings
  std::string line;  // a regular expression the whole log line (level and message on) must match
};

struct FaultCase {
  std::string name;
  std::function<Expectation(Scene&)> setup;
  // Runs on the test's thread while the command runs.
  std::function<void(Scene&)> during;
  std::chrono::seconds at_least{0};
  std::chrono::seconds at_most{40};  // the 30-second deadline, with room for start and exit
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string ServerRefused(int port) {
  return Literal(std::string(kFailed) + "\"connection to server at \\\"127.0.0.1\\\", port " + std::to_string(port) +
                 " failed: ");
}

// The rows. Settings not named here are those of CommandFixture::Env with the app role's URL and
// the key service's token.
std::vector<FaultCase> Rows() {
  return {
      {"ServerRefusesConnections",
       [](Scene&) {
         const int port = FreePort();
         return Expectation{
             {{"DATABASE_URL", "postgresql://app:" + std::string(PgServer::kAppPassword) +
                                   "@127.0.0.1:" + std::to_string(port) + "/x"}},
             ServerRefused(port) + Literal("Connection refused\\n\\tIs the server running on that host and accepting "
                                           "TCP/IP connections?\"")};
       },
       nullptr},
      {"ServerNeverAnswers",
       [](Scene& s) {
         s.silent = std::make_unique<SilentListener>();
         return Expectation{
             {{"DATABASE_URL", "postgresql://app:" + std::string(PgServer::kAppPassword) +
                                   "@127.0.0.1:" + std::to_string(s.silent->port()) + "/x"}},
             Literal(std::string(kFailed) + "\"connecting to the database: context deadline exceeded\"")};
       },
       nullptr, 29s, 40s},
      {"BackendTerminatedWhileWaitingOnTheLock",
       [](Scene& s) {
         s.holder.reset(PQconnectdb(s.f.url().c_str()));
         if (PQstatus(s.holder.get()) != CONNECTION_OK) throw std::runtime_error("holder did not connect");
         PQclear(PQexec(s.holder.get(), "BEGIN"));
         PQclear(PQexec(s.holder.get(), "SELECT pg_advisory_xact_lock(714882995)"));
         return Expectation{
             {}, Literal(std::string(kFailed) + "\"FATAL: terminating connection due to administrator command (SQLSTATE 57P01)\"")};
       },
       [](Scene& s) {
         const std::string find =
             "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database()"
             " AND wait_event_type = 'Lock' AND query = 'SELECT pg_advisory_xact_lock(714882995)' AND pid <> " +
             std::to_string(PQbackendPID(s.holder.get()));
         for (int i = 0; i < 400 && s.f.Value(find) == "0"; ++i) std::this_thread::sleep_for(50ms);
         PQclear(PQexec(s.holder.get(), "ROLLBACK"));
       },
       0s, 15s},
      {"LoginRefused",
       [](Scene& s) {
         return Expectation{
             {{"DATABASE_URL", PgServer::Shared().Url(s.f.database(), PgServer::kAppRole, kWrongPassword)}},
             ServerRefused(PgServer::Shared().port()) +
                 Literal("FATAL:  password authentication failed for user \\\"app\\\"\"")};
       },
       nullptr},
      {"CheckConstraintRejectsTheAppRow",
       [](Scene& s) {
         s.f.Exec("ALTER TABLE apps ADD CONSTRAINT no_secrets CHECK (env::text NOT LIKE '%VANTREL_S3_RPC_SECRET%')");
         return Expectation{
             {},
             Literal(std::string(kFailed) + "\"ERROR: new row for relation \\\"apps\\\" violates check constraint "
                                            "\\\"no_secrets\\\" (SQLSTATE 23514)\"")};
       },
       nullptr},
      {"UniqueKeyClashOnAMemberName",
       [](Scene& s) {
         s.f.Exec(
             "INSERT INTO tenants(id,name,slug,api_key_hash) VALUES('00000000-0000-0000-0000-000000000009',"
             "'T','t','')");
         s.f.Exec(
             "INSERT INTO apps(id,tenant_id,name,slug,image) VALUES(gen_random_uuid(),"
             "'00000000-0000-0000-0000-000000000009','s3-ha-c3','x','x')");
         return Expectation{{},
                            Literal(std::string(kFailed) + "\"ERROR: duplicate key value violates unique constraint "
                                                           "\\\"apps_name_key\\\" (SQLSTATE 23505)\"")};
       },
       nullptr},
      {"TriggerRefusesTheSecondTask",
       [](Scene& s) {
         s.f.Exec(R"(CREATE FUNCTION refuse_second() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM tasks) >= 1 THEN
    RAISE EXCEPTION 'second task refused' USING DETAIL = 'payload ' || NEW.payload::text;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_second BEFORE INSERT ON tasks FOR EACH ROW EXECUTE FUNCTION refuse_second();)");
         return Expectation{{}, Literal(std::string(kFailed) + "\"ERROR: second task refused (SQLSTATE P0001)\"")};
       },
       nullptr},
      {"KeyServiceAnswers500WithALongBody",
       [](Scene& s) {
         std::string body;
         while (body.size() < 5000) body += "backend-error-" + std::to_string(body.size()) + ";";
         s.kms = std::make_unique<HttpServer>([body](const HttpRequest&) { return HttpResponse::Json(500, body); });
         return Expectation{s.Gcp(), s.KmsFailure() + Literal("status 500: " + body.substr(0, 300) + "\"")};
       },
       nullptr},
      {"KeyServiceResetsTheConnection",
       [](Scene& s) {
         s.kms = std::make_unique<HttpServer>([](const HttpRequest&) {
           HttpResponse r;
           r.action = HttpResponse::Action::kReset;
           return r;
         });
         return Expectation{s.Gcp(),
                            s.KmsFailure() + Literal("Failure when receiving data from the peer: Recv failure: "
                                                     "Connection reset by peer\"")};
       },
       nullptr},
      {"KeyServiceRedirectsInALoop",
       [](Scene& s) {
         s.kms = std::make_unique<HttpServer>(
             [](const HttpRequest& req) { return HttpResponse::Redirect(307, req.target); });
         return Expectation{
             s.Gcp(),
             s.KmsFailure() + Literal("Number of redirects hit maximum amount: Maximum (10) redirects followed\"")};
       },
       nullptr},
      {"KeyServiceSlowerThanItsTimeLimit",
       [](Scene& s) {
         s.kms = std::make_unique<HttpServer>([](const HttpRequest&) {
           HttpResponse r = HttpResponse::Json(200, R"({"ciphertext":"late"})");
           r.delay = 25s;
           return r;
         });
         return Expectation{s.Gcp(), s.KmsFailure() + Literal("Timeout was reached: Operation timed out after 1") +
                                         "[45][0-9]{3}" + Literal(" milliseconds with 0 bytes received\"")};
       },
       nullptr, 14s, 25s},
      {"KeyServiceAnswerOverOneMebibyte",
       [](Scene& s) {
         s.kms = std::make_unique<HttpServer>([](const HttpRequest&) {
           return HttpResponse::Json(200, R"({"ciphertext":")" + std::string(2 << 20, 'A') + R"("})");
         });
         return Expectation{s.Gcp(), Literal(std::string(kFailed) + "\"unexpected end of JSON input\"")};
       },
       nullptr},
      {"KeyServiceAnswerWithoutCiphertext",
       [](Scene& s) {
         s.kms = std::make_unique<HttpServer>(
             [](const HttpRequest&) { return HttpResponse::Json(200, R"({"name":")" + std::string(kKey) + R"("})"); });
         return Expectation{s.Gcp(), s.KmsFailure() + Literal("response has no ciphertext\"")};
       },
       nullptr},
      {"KeyServiceCertificateNotTrusted",
       [](Scene& s) {
         const SelfSignedCert cert = MakeSelfSignedCert(s.dir);
         s.kms = std::make_unique<HttpServer>(
             [](const HttpRequest&) { return HttpResponse::Json(200, R"({"ciphertext":"CT"})"); },
             TlsFiles{cert.cert_file, cert.key_file});
         return Expectation{
             s.Gcp(), s.KmsFailure() + Literal("SSL peer certificate or SSH remote key was not OK: SSL certificate "
                                               "problem: self-signed certificate\"")};
       },
       nullptr},
  };
}

class CommandFaults : public ::testing::TestWithParam<FaultCase> {};

// The plain secrets a run let out of the process: the parameters the server logged, the plaintext
// the key service received.
std::vector<std::string> SecretsSeen(const Scene& s) {
  std::vector<std::string> out;
  const std::string log = PgServer::Shared().StatementLog();
  static const std::regex in_log(R"re("VANTREL_S3_(?:ADMIN_TOKEN|RPC_SECRET)":"([0-9a-f]+)")re");
  for (std::sregex_iterator it(log.begin(), log.end(), in_log), end; it != end; ++it) out.push_back((*it)[1]);
  if (s.kms) {
    for (const HttpRequest& req : s.kms->requests()) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("plaintext")) continue;
      const std::string b64 = body["plaintext"];
      out.push_back(b64);
      out.push_back(Base64Decode(b64).value_or(""));
    }
  }
  return out;
}

TEST_P(CommandFaults, ExitOneOneLineNothingWrittenNoSecret) {
  const FaultCase& c = GetParam();
  Scene s;
  const Expectation want = c.setup(s);
  const Env env =
      With(With(s.f.Env(), {{"DATABASE_URL", s.app_url}, {"VANTREL_KMS_TOKEN", kKmsToken}}), want.env);
  const std::string before = s.f.RowCounts();

  CommandResult r;
  std::thread run([&] { r = s.f.Run(env); });
  if (c.during) c.during(s);
  run.join();

  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string line = LogLine(r.err);
  EXPECT_TRUE(std::regex_match(line, std::regex(want.line))) << "line: " << r.err << "\nwant: " << want.line;
  EXPECT_GE(r.elapsed, c.at_least);
  EXPECT_LT(r.elapsed, c.at_most);
  EXPECT_EQ(s.f.RowCounts(), before);

  std::vector<std::string> secrets = {kKmsToken, std::string(PgServer::kAppPassword), kWrongPassword};
  for (std::string& secret : SecretsSeen(s)) secrets.push_back(std::move(secret));
  ExpectNoSecrets(s.f, r, secrets);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandFaults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The rows that reach the inserts let the secrets out to the server (its log shows them), which
// makes the check above on standard error a real one.
TEST(CommandFaultsSecrets, RejectedRowsCarriedTheSecretsToTheServer) {
  Scene s;
  s.f.Exec("ALTER TABLE apps ADD CONSTRAINT no_secrets CHECK (env::text NOT LIKE '%VANTREL_S3_RPC_SECRET%')");
  Env env = s.f.Env();
  env["DATABASE_URL"] = s.app_url;
  const CommandResult r = s.f.Run(env);
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> seen = SecretsSeen(s);
  ASSERT_GE(seen.size(), 2u);
  for (const std::string& secret : seen) EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  // The server's own report of the refused row echoes it, secrets included.
  EXPECT_NE(PgServer::Shared().StatementLog().find("Failing row contains"), std::string::npos);
}

// Each run is a process of its own: a server restarted in between is met afresh.
TEST(CommandFaultsRestart, ServerRestartedBetweenTwoRunsSecondRunWorks) {
  CommandFixture first;
  const CommandResult before = first.Run();
  ASSERT_EQ(before.exit_status, 0) << before.err;
  PgServer::Shared().Restart();

  const CommandResult again = first.Run();
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(LogLine(again.err), kCommitted);
  EXPECT_EQ(first.WrittenRows(), 13);

  CommandFixture second;
  const CommandResult created = second.Run();
  EXPECT_EQ(created.exit_status, 0) << created.err;
  EXPECT_EQ(LogLine(created.err), kCommitted);
  EXPECT_EQ(second.WrittenRows(), 13);
}

}  // namespace
}  // namespace testing_support
