// Runs the built s3-ha binary against a fresh database of the test server and inspects what it
// left behind: its one log line, its exit status, the rows of every member table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pg_server.h"
#include "tests/support/run_command.h"

namespace testing_support {

using Env = std::map<std::string, std::string>;

// The log line of a run that created or found the cluster, and the start of every failure's.
inline constexpr char kCommitted[] = "INFO three-member S3 HA desired state committed; existing pool preserved";
inline constexpr char kFailed[] = "ERROR HA pool creation failed reason=";

// env with every setting of `more` put over it.
Env With(Env env, const Env& more);

// A fresh database with the schema fixture; three ready nodes unless told otherwise.
class CommandFixture {
 public:
  explicit CommandFixture(int ready_nodes = 3);

  // A base environment: the database, a fresh 32-byte master key in base64, nothing else.
  testing_support::Env Env() const;
  CommandResult Run(const testing_support::Env& env) const;
  CommandResult Run() const { return Run(Env()); }

  void Exec(const std::string& sql) const { testing_support::Exec(url_, sql); }
  std::vector<Row> Query(const std::string& sql) const { return testing_support::Query(url_, sql); }
  std::string Value(const std::string& sql) const { return QueryValue(url_, sql); }

  // Rows in tenants, apps, volumes, s3_pools and tasks together.
  int WrittenRows() const;
  // The same counts one by one, joined by commas in that order: "0,0,0,0,0" before any run.
  std::string RowCounts() const;

  const std::string& url() const { return url_; }
  const std::string& database() const { return database_; }
  const std::string& master_key() const { return master_key_; }          // raw 32 bytes
  const std::string& master_key_base64() const { return master_key_b64_; }
  // The node ids inserted, in insertion order.
  const std::vector<std::string>& nodes() const { return nodes_; }

  void AddNode(const std::string& id, const std::string& status, const std::string& seen_ago, int vms);

 private:
  std::string url_;
  std::string database_;
  std::string master_key_;
  std::string master_key_b64_;
  std::vector<std::string> nodes_;
};

// Expects that standard error holds neither form of the master key, none of `secrets` (empty ones
// are passed over), and no run of 48 lower-case hex digits (the admin token, the RPC secret).
void ExpectNoSecrets(const CommandFixture& f, const CommandResult& r, const std::vector<std::string>& secrets = {});

// The statements the server ran in the fixture's database from position `from` of
// PgServer::Statements on. The server's log indents continuation lines with a tab; that tab is not
// part of the statement.
std::vector<std::string> StatementsSince(const CommandFixture& f, std::size_t from);

// Checks that stderr holds exactly one log line "<date> <time> <LEVEL> <rest>" and returns
// "<LEVEL> <rest>" (without the line feed); an empty string when the form does not match.
std::string LogLine(const std::string& err);

// Standard base64 with padding, and back; std::nullopt when `text` is not that.
std::string Base64(const std::string& bytes);
std::optional<std::string> Base64Decode(const std::string& text);

// Opens an AES-256-GCM wrapped value "vtrv1:<kek>:<base64(nonce|ct|tag)>" with OpenSSL directly.
std::string OpenLocalWrapped(const std::string& wrapped, const std::string& key);

}  // namespace testing_support
