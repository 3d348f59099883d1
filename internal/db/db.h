// The PostgreSQL pool and transaction over libpq. Every call takes the caller's Context: connecting
// and every wait on the server are bounded by its deadline, and on expiry a cancel request goes to
// the server so that nothing of ours keeps running there. Statements carry positional parameters in
// text form with their types left to the server; no value is ever spliced into SQL.
//
// Statements handed over together are sent in one flight (libpq pipeline mode) and their results
// read back in order. Not thread-safe: one Pool, and the Tx taken from it, belong to one thread; a
// Tx must end before its Pool is destroyed.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace db {

// One parameter in text form; std::nullopt is SQL NULL. A text holding a NUL byte is refused (the
// text form cannot carry it).
using Param = std::optional<std::string>;

struct Statement {
  std::string_view sql;
  std::vector<Param> params;
};

// The rows one statement returned, in text form. Cheap to copy (shares the result). Reading outside
// the rows or columns gives NULL.
class Rows {
 public:
  Rows() = default;
  int size() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view text(int row, int col) const;
  // The server's command tag, such as "INSERT 0 1" or "COMMIT".
  std::string_view command_tag() const;

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<PGresult> result) : result_(std::move(result)) {}
  std::shared_ptr<PGresult> result_;
};

// The result of a statement the server skipped because an earlier statement of its flight (or of
// the transaction's first flight, BEGIN included) failed. Compare with Is().
const base::Error& NotRun();

// The SQLSTATE of a server error ("23505"), looked up through wrapped causes; empty for errors that
// did not come from the server.
std::string SqlState(const base::Error& error);

class Conn;
class Pool;

// A transaction. BEGIN leaves with the first flight; every way out that is not Commit rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();  // rolls back when neither Commit nor Rollback ended the transaction

  // Sends the statements in one flight and returns one result per statement, in order. After the
  // first failure the server runs none of the rest; each of those reports NotRun(). When the
  // deadline passes or the connection is lost, every statement still outstanding gets that error,
  // and the transaction is over (its connection closed; later calls repeat the error).
  std::vector<base::Result<Rows>> Run(const base::Context& ctx, std::span<const Statement> statements);

  // One statement; its rows or its error.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, std::vector<Param> params = {});

  // Sends `before`, then COMMIT, in one flight; the first failure is the result. Ends the
  // transaction either way: when something failed it is rolled back.
  base::Status Commit(const base::Context& ctx, std::span<const Statement> before = {});

  // Ends the transaction: ROLLBACK is sent but its answer is not awaited (the connection reads it
  // before its next use, or the server rolls back when the connection closes). Without pipelining
  // the answer is awaited. Sends nothing when no flight was sent yet.
  void Rollback(const base::Context& ctx);

 private:
  friend class Pool;
  Tx(Pool* pool, std::unique_ptr<Conn> conn, base::Context ctx);
  std::vector<base::Result<Rows>> Flight(const base::Context& ctx, std::span<const Statement> statements,
                                         bool commit);
  void Finish(const base::Context& ctx);

  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  base::Context ctx_;  // for the rollback of a Tx destroyed without Commit or Rollback
  bool begun_sent_ = false;
  bool done_ = false;
};

struct PoolOptions {
  // Off: every statement is its own round trip (BEGIN, COMMIT and ROLLBACK included). For
  // comparison benchmarks only.
  bool pipeline = true;
};

class Pool {
 public:
  // Parses the connection string (URL or keyword=value); opens no connection. Fails on a malformed
  // string or on a file it names (sslrootcert, sslcert, sslkey, sslcrl, passfile, also through
  // libpq's PGSSLROOTCERT, PGSSLCERT, PGSSLKEY, PGSSLCRL, PGPASSFILE) that cannot be read. The
  // error never holds the string itself.
  static base::Result<std::unique_ptr<Pool>> New(std::string_view conninfo, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection or opens a new one (non-blocking, bounded by ctx). Sends nothing.
  base::Result<Tx> Begin(const base::Context& ctx);

  // Closes every idle connection.
  void Close();

 private:
  friend class Tx;
  Pool(std::string conninfo, PoolOptions options);
  void Release(std::unique_ptr<Conn> conn);

  std::string conninfo_;
  PoolOptions options_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace db
