// One libpq connection in non-blocking mode (and pipeline mode when asked): connecting, sending a
// flight of statements and reading its results in order, all bounded by the caller's deadline.
// Not thread-safe; owned by a Pool or by the Tx using it.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace db {

class Conn {
 public:
  // Connects with PQconnectStart and PQconnectPoll: every host libpq is given, in its order, each
  // within connect_timeout when one is set.
  static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx, const std::string& conninfo,
                                                  bool pipeline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False once the connection is closed after a failure; it must not go back to the pool then.
  bool usable() const { return pg_ != nullptr; }
  PGTransactionStatusType transaction_status() const;

  // Sends the statements (all in one flight when pipelining, else one by one, each awaited) and
  // returns one result per statement. A failure makes the rest NotRun(); the deadline or a lost
  // connection closes the connection and fails every statement still outstanding.
  std::vector<base::Result<Rows>> Flight(const base::Context& ctx, std::span<const Statement* const> statements);

  // Sends ROLLBACK. When pipelining its answer is left to Settle; otherwise it is awaited.
  void SendRollback(const base::Context& ctx);

  // Makes a pooled connection ready for a new transaction: reads the answers still owed and notices
  // a connection the server has closed. Fails when the connection cannot be used.
  base::Status Settle(const base::Context& ctx);

 private:
  Conn(PGconn* pg, bool pipeline) : pg_(pg), pipeline_(pipeline) {}

  // Drives a connection libpq has started to its end, within the deadline.
  static base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, PGconn* started, bool pipeline);

  // Waits for `events` on the socket; the revents, or the deadline's error (after a cancel request
  // and closing the connection).
  base::Result<short> Wait(const base::Context& ctx, short events, std::string_view doing);
  base::Status Flush(const base::Context& ctx);
  // The next result of the current statement; nullptr after its last one.
  base::Result<PGresult*> Next(const base::Context& ctx);
  // Sends one statement; fails (closing the connection) when libpq refuses it.
  base::Status Send(const Statement& statement);
  // Reads one statement's results up to its end marker.
  base::Result<Rows> Collect(const base::Context& ctx);
  base::Error Lost();
  base::Error Close(base::Error reason, bool cancel);

  PGconn* pg_;
  bool pipeline_;
  int unread_syncs_ = 0;  // pipeline syncs whose answers were not read (a ROLLBACK sent earlier)
  std::optional<base::Error> closed_;
};

}  // namespace db
