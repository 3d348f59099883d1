// The PostgreSQL pool and transaction over libpq. Every call takes the caller's Context: connecting
// and every wait on the server are bounded by its deadline, and on expiry a cancel request goes to
// the server so that nothing of ours keeps running there. Statements carry positional parameters in
// text form with their types left to the server; no value is ever spliced into SQL.
//
// Statements handed over together are sent in one flight (libpq pipeline mode) and their results
// read back in order. Not thread-safe: one Pool, and the Tx taken from it, belong to one thread.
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

// One parameter in text form; std::nullopt is SQL NULL.
using Param = std::optional<std::string>;

struct Statement {
  std::string_view sql;
  std::vector<Param> params;
};

// The rows one statement returned, in text form. Cheap to copy (shares the result).
class Rows {
 public:
  Rows() = default;
  int size() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view text(int row, int col) const;

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<PGresult> result) : result_(std::move(result)) {}
  std::shared_ptr<PGresult> result_;
};

class Conn;
class Pool;

// A transaction. BEGIN leaves with the first flight; every way out that is not Commit rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();  // rolls back when neither Commit nor Rollback ended the transaction

  // Sends the statements in one flight and returns one result per statement, in order. After the
  // first failure the server runs none of the rest; each of those reports that it was not run.
  std::vector<base::Result<Rows>> Run(const base::Context& ctx, std::span<const Statement> statements);

  // One statement; its rows or its error.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, std::vector<Param> params = {});

  // Sends `before`, then COMMIT, in one flight; the first failure is the result.
  base::Status Commit(const base::Context& ctx, std::span<const Statement> before = {});

  // Ends the transaction: ROLLBACK is sent but its answer is not awaited (the connection reads it
  // before its next use, or the server rolls back when the connection closes).
  void Rollback(const base::Context& ctx);

 private:
  friend class Pool;
  Tx(Pool* pool, std::unique_ptr<Conn> conn, base::Context ctx);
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
  // string or on a file it names (sslrootcert, sslcert, sslkey, sslcrl, passfile) that cannot be read.
  static base::Result<std::unique_ptr<Pool>> New(std::string_view conninfo, PoolOptions options = {});
  ~Pool();

  // Takes an idle connection or opens a new one (non-blocking, bounded by ctx).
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
