// Pool::New's checks of the connection string, and connecting: refused, silent, refused login and
// several hosts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/db/db.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PgServer;

// A TCP socket on 127.0.0.1 that either listens (and never accepts) or is merely bound, so that
// connecting to it is refused.
class LocalSocket {
 public:
  explicit LocalSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (listening && listen(fd_, 16) != 0)) {
      ADD_FAILURE() << "socket setup failed";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LocalSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What libpq's own blocking connect says about `conninfo`.
std::string LibpqConnectError(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string text = PQerrorMessage(c);
  PQfinish(c);
  return Trimmed(text);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(PoolNew, RefusesMalformedStringsWithoutEchoingThem) {
  const struct {
    const char* conninfo;
    const char* libpq_says;  // a part of the message that shows libpq's reason came through
  } cases[] = {
      {"postgresql://user:s3cr3t@[::1/db", "IPv6 host address"},
      {"postgres://user:s3cr3t@host/db?bogus=s3cr3t", "invalid URI query parameter"},
      {"postgresql://user:s3cr3t@host:5432/db?sslmode", "missing key/value separator"},
      {"postgresql://user:s3cr3t@host/db%zz", "invalid percent-encoded token"},
      {"host=localhost password='s3cr3t", "unterminated quoted string"},
      {"host=localhost s3cr3t", "missing \"=\" after"},
      {"host=localhost passwrd=s3cr3t", "invalid connection option"},
      {"postgresql://u:s3\"cr\" 3t@[::1/db", "IPv6 host address"},
      // An unescaped "/" or "@" in the password: libpq would read a part of it as port or host.
      {"postgresql://user:s3/cr3t@127.0.0.1/db", "a port is not a number"},
      {"postgresql://user:s3@cr3t@127.0.0.1/db", "a host holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto pool = db::Pool::New(c.conninfo);
    ASSERT_FALSE(pool);
    const std::string& m = pool.error().message();
    EXPECT_TRUE(m.starts_with("invalid database connection string: ")) << m;
    EXPECT_NE(m.find(c.libpq_says), std::string::npos) << m;
    EXPECT_EQ(m.find("s3"), std::string::npos) << m;
    EXPECT_EQ(m.find("3t"), std::string::npos) << m;
    EXPECT_NE(m.back(), '\n');
  }
}

TEST(PoolNew, RefusesUnreadableNamedFiles) {
  testing_support::TempDir dir;
  const std::string readable = dir.WriteFile("ca.pem", "not really a certificate\n");
  const std::string missing = dir.path() + "/missing.pem";
  const struct {
    std::string conninfo;
    const char* env_name;  // set to `missing` for the case when not null
    std::string want;
  } cases[] = {
      {"host=localhost sslrootcert=" + missing, nullptr,
       "cannot read sslrootcert file \"" + missing + "\": No such file or directory"},
      {"postgresql://u:pw@localhost/db?sslcert=" + missing, nullptr, "cannot read sslcert file \"" + missing + "\""},
      {"host=localhost sslkey=" + missing, nullptr, "cannot read sslkey file"},
      {"host=localhost sslcrl=" + missing, nullptr, "cannot read sslcrl file"},
      {"host=localhost passfile=" + dir.path(), nullptr,
       "cannot read passfile file \"" + dir.path() + "\": Is a directory"},
      {"host=localhost", "PGSSLROOTCERT",
       "cannot read sslrootcert file \"" + missing + "\" (from PGSSLROOTCERT): No such file or directory"},
      {"postgresql://localhost/db", "PGPASSFILE", "(from PGPASSFILE)"},
      {"host=localhost", "PGSSLCERT", "(from PGSSLCERT)"},
      {"host=localhost", "PGSSLKEY", "(from PGSSLKEY)"},
      {"host=localhost", "PGSSLCRL", "(from PGSSLCRL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo + (c.env_name ? std::string(" with ") + c.env_name : ""));
    std::optional<ScopedEnv> env;
    if (c.env_name) env.emplace(c.env_name, missing);
    auto pool = db::Pool::New(c.conninfo);
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().message().find(c.want), std::string::npos) << pool.error().message();
  }

  // What the string names wins over the environment, and readable files pass.
  ScopedEnv env("PGSSLROOTCERT", missing);
  EXPECT_TRUE(db::Pool::New("host=localhost sslrootcert=" + readable));
  EXPECT_TRUE(db::Pool::New("host=localhost sslrootcert=system"));
}

// libpq ignores such a file with a warning of its own on standard error.
TEST(PoolNew, RefusesAPasswordFileOthersMayRead) {
  testing_support::TempDir dir;
  const std::string open_file = dir.WriteFile("pgpass", "*:*:*:*:pw\n", 0644);
  const std::string private_file = dir.WriteFile("pgpass-private", "*:*:*:*:pw\n", 0600);
  auto refused = db::Pool::New("host=localhost passfile=" + open_file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("has group or world access"), std::string::npos);
  EXPECT_TRUE(db::Pool::New("host=localhost passfile=" + private_file));
  // With a password in the string the file is never read.
  EXPECT_TRUE(db::Pool::New("host=localhost password=pw passfile=" + open_file));
}

TEST(PoolNew, AcceptsWellFormedStringsWithoutConnecting) {
  LocalSocket refused(false);
  const std::string port = std::to_string(refused.port());
  for (const std::string& conninfo : {"postgres://u:pw@127.0.0.1:" + port + "/db",
                                     "postgresql://127.0.0.1:" + port + ",localhost:" + port + "/db?sslmode=disable",
                                     "host=127.0.0.1 port=" + port + " dbname=db", std::string()}) {
    SCOPED_TRACE(conninfo);
    EXPECT_TRUE(db::Pool::New(conninfo));
  }
}

TEST(PoolBegin, RefusedPortGivesLibpqsText) {
  LocalSocket refused(false);
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(refused.port()) + "/db";
  auto pool = db::Pool::New(url);
  ASSERT_TRUE(pool);
  auto tx = (*pool)->Begin(base::Context::WithTimeout(10s));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), LibpqConnectError(url));
  EXPECT_NE(tx.error().message().find("Connection refused"), std::string::npos);
}

TEST(PoolBegin, SilentServerIsBoundedByTheDeadline) {
  // The handshake completes in the kernel, but no startup reply ever comes.
  LocalSocket silent(true);
  auto pool = db::Pool::New("postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/db");
  ASSERT_TRUE(pool);
  auto tx = (*pool)->Begin(base::Context::WithTimeout(300ms));
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(base::Context::DeadlineExceeded()));
  EXPECT_EQ(tx.error().message(), "connecting to the database: context deadline exceeded");

  auto expired = (*pool)->Begin(base::Context::WithTimeout(0s));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::Context::DeadlineExceeded()));
}

TEST(PoolBegin, LoginRefusedAndAccepted) {
  PgServer& server = PgServer::Shared();
  const std::string db = testing_support::DatabaseOf(server.CreateDatabase("login"));
  const std::string wrong = server.Url(db, PgServer::kAppRole, "wrong-s3cr3t");
  auto pool = db::Pool::New(wrong);
  ASSERT_TRUE(pool);
  auto tx = (*pool)->Begin(base::Context::WithTimeout(10s));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), LibpqConnectError(wrong));
  EXPECT_NE(tx.error().message().find("password authentication failed for user \"app\""), std::string::npos);
  EXPECT_EQ(tx.error().message().find("s3cr3t"), std::string::npos);

  auto good = db::Pool::New(server.Url(db, PgServer::kAppRole, PgServer::kAppPassword));
  ASSERT_TRUE(good);
  auto ok = (*good)->Begin(base::Context::WithTimeout(10s));
  ASSERT_TRUE(ok) << ok.error().message();
  auto rows = ok->Query(base::Context::WithTimeout(10s), "SELECT count(*) FROM tasks");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "0");
}

TEST(PoolBegin, SecondHostServesWhenTheFirstRefuses) {
  PgServer& server = PgServer::Shared();
  const std::string db = testing_support::DatabaseOf(server.CreateDatabase("multihost"));
  LocalSocket refused(false);
  for (const std::string& conninfo :
       {"postgresql://postgres@127.0.0.1:" + std::to_string(refused.port()) + ",127.0.0.1:" +
            std::to_string(server.port()) + "/" + db,
        "host=127.0.0.1,127.0.0.1 port=" + std::to_string(refused.port()) + "," + std::to_string(server.port()) +
            " user=postgres dbname=" + db + " target_session_attrs=read-write"}) {
    SCOPED_TRACE(conninfo);
    auto pool = db::Pool::New(conninfo);
    ASSERT_TRUE(pool);
    auto tx = (*pool)->Begin(base::Context::WithTimeout(10s));
    ASSERT_TRUE(tx) << tx.error().message();
    auto rows = tx->Query(base::Context::WithTimeout(10s), "SELECT current_database()");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->text(0, 0), db);
  }
}

TEST(PoolBegin, ServerRestartDropsTheIdleConnection) {
  PgServer server;
  const std::string url = server.CreateDatabase("restart");
  auto pool = db::Pool::New(url);
  ASSERT_TRUE(pool);
  const auto ctx = base::Context::WithTimeout(30s);
  {
    auto tx = (*pool)->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Commit(ctx, std::vector<db::Statement>{{"SELECT 1", {}}}));
  }
  server.Restart();
  auto tx = (*pool)->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  auto rows = tx->Query(ctx, "SELECT 2");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "2");
}

}  // namespace
