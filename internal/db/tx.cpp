/*
 * Runs one transaction over a connection borrowed from the pool. Run, Query and Commit all go
 * through Flight, which puts BEGIN in front while no transaction is open and COMMIT at the end
 * when asked. Commit and Rollback, the latter also called by the destructor, set done_ and hand
 * over to Finish, which alone decides whether the connection returns to the pool.
 */
#include "internal/db/conn.h"
#include "internal/db/db.h"

namespace db {

namespace {

const Statement kBegin{"BEGIN", {}};
const Statement kCommit{"COMMIT", {}};

base::Error Ended() { return base::Error("transaction already ended"); }

}  // namespace

Tx::Tx(Pool* pool, std::unique_ptr<Conn> conn, base::Context ctx)
    : pool_(pool), conn_(std::move(conn)), ctx_(ctx) {}

Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      ctx_(other.ctx_),
      begun_sent_(other.begun_sent_),
      done_(other.done_) {
  // The source now holds no connection; marking it done keeps its destructor from ending the
  // transaction that moved here.
  other.done_ = true;
}

Tx::~Tx() {
  if (!done_) Rollback(ctx_);
}

std::vector<base::Result<Rows>> Tx::Flight(const base::Context& ctx, std::span<const Statement> statements,
                                           bool commit) {
  std::vector<const Statement*> flight;
  flight.reserve(statements.size() + 2);
  const bool begin = !begun_sent_;
  if (begin) flight.push_back(&kBegin);
  for (const Statement& s : statements) flight.push_back(&s);
  if (commit) flight.push_back(&kCommit);

  auto results = conn_->Flight(ctx, flight);
  // BEGIN is ours: its failure is reported as the failure of the caller's first statement.
  const PGTransactionStatusType status = conn_->transaction_status();
  // Taken from the connection's state, not from the fact that BEGIN was sent: if BEGIN failed and
  // left the connection idle, the next flight must lead with it again.
  begun_sent_ = status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  if (begin) {
    // With BEGIN, A, B and a failed BEGIN, the results are error, NotRun, NotRun; the caller gets
    // error, NotRun for A and B.
    if (!results[0] && results.size() > 1) results[1] = results[0];
    results.erase(results.begin());
  }
  return results;
}

std::vector<base::Result<Rows>> Tx::Run(const base::Context& ctx, std::span<const Statement> statements) {
  if (statements.empty()) return {};
  if (done_ || !conn_) return std::vector<base::Result<Rows>>(statements.size(), std::unexpected(Ended()));
  return Flight(ctx, statements, false);
}

base::Result<Rows> Tx::Query(const base::Context& ctx, std::string_view sql, std::vector<Param> params) {
  const Statement statement{sql, std::move(params)};
  auto results = Run(ctx, std::span<const Statement>(&statement, 1));
  return std::move(results[0]);
}

base::Status Tx::Commit(const base::Context& ctx, std::span<const Statement> before) {
  if (done_ || !conn_) return base::Fail(Ended());
  // Set before sending, so that the destructor does not end the transaction a second time whatever
  // the outcome.
  done_ = true;
  // An empty transaction that never went out has nothing to commit.
  if (!begun_sent_ && before.empty() && conn_->usable()) {
    Finish(ctx);
    return {};
  }
  auto results = Flight(ctx, before, true);
  base::Status outcome;
  for (const auto& r : results) {
    if (!r) {
      outcome = base::Fail(r.error());
      break;
    }
  }
  // COMMIT of a transaction that an earlier failure aborted answers ROLLBACK, without an error.
  if (outcome && results.back()->command_tag() != "COMMIT") {
    // COMMIT was queued last, so the last result is its own.
    outcome = base::Fail("transaction rolled back at commit: an earlier statement failed");
  }
  Finish(ctx);
  return outcome;
}

void Tx::Rollback(const base::Context& ctx) {
  if (done_) return;
  done_ = true;
  Finish(ctx);
}

// Taking conn_ out leaves the Tx without a connection; returning without Release destroys it here.
// After a successful COMMIT the state is idle and nothing more is sent, while a failed flight that
// left the transaction open gets its ROLLBACK first.
void Tx::Finish(const base::Context& ctx) {
  std::unique_ptr<Conn> conn = std::move(conn_);
  if (!conn || !conn->usable()) return;
  switch (conn->transaction_status()) {
    case PQTRANS_IDLE:
      break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      conn->SendRollback(ctx);
      break;
    default:
      return;  // mid-statement or unknown: closed, never reused
  }
  pool_->Release(std::move(conn));
}

}  // namespace db
