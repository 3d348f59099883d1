#include "internal/db/conn.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "internal/db/conninfo.h"
#include "internal/db/errors.h"

namespace db {

namespace {

constexpr std::string_view kConnecting = "connecting to the database";
constexpr std::string_view kSending = "sending to the database";
constexpr std::string_view kWaiting = "waiting for the database";
// The protocol counts parameters in 16 bits.
constexpr std::size_t kMaxParams = 65535;

const Statement kRollback{"ROLLBACK", {}};

// Notices (a WARNING of the server, for one) would reach standard error through libpq's default
// processor; the command's standard error holds its log lines only.
void IgnoreNotice(void*, const char*) {}

// What the text protocol cannot carry is refused before it reaches libpq, which would cut the text
// at the NUL byte.
base::Status Sendable(const Statement& statement) {
  if (statement.sql.find('\0') != std::string_view::npos) return base::Fail("statement holds a NUL byte");
  if (statement.params.size() > kMaxParams) return base::Fail("statement has more than 65535 parameters");
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    const Param& p = statement.params[i];
    if (p && p->find('\0') != std::string::npos) {
      return base::Fail("parameter $" + std::to_string(i + 1) + " holds a NUL byte");
    }
  }
  return {};
}

// FATAL and PANIC end the session: the server closes the connection right after.
bool SessionEnding(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

std::string SystemError(std::string_view doing, int err) { return std::string(doing) + ": " + std::strerror(err); }

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx, const std::string& conninfo, bool pipeline) {
  const ConnectPlan plan = PlanConnect(conninfo);
  if (plan.attempts.empty()) {
    if (ctx.expired()) return base::Fail(DeadlineError(kConnecting));
    return Connect(ctx, PQconnectStart(conninfo.c_str()), pipeline);
  }

  // One host at a time, each within connect_timeout; the messages of the hosts that failed are
  // kept, one per line, as libpq keeps them when it walks the hosts itself.
  std::string failures;
  for (const ConnectOptions& attempt : plan.attempts) {
    if (ctx.expired()) return base::Fail(DeadlineError(kConnecting));
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : attempt) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    const base::Context host_ctx = ctx.WithTimeoutAtMost(plan.per_host);
    auto conn = Connect(host_ctx, PQconnectStartParams(keys.data(), values.data(), 0), pipeline);
    if (conn) return conn;
    if (ctx.expired()) return base::Fail(conn.error());
    if (!failures.empty()) failures += '\n';
    if (conn.error().Is(base::Context::DeadlineExceeded())) {
      std::string host, port = "5432";
      for (const auto& [k, v] : attempt) {
        if (k == "host" || (k == "hostaddr" && host.empty())) host = v;
        if (k == "port") port = v;
      }
      failures += "connection to server at \"" + host + "\", port " + port + " failed: timeout expired";
    } else {
      failures += conn.error().message();
    }
  }
  return base::Fail(failures);
}

base::Result<std::unique_ptr<Conn>> Conn::Connect(const base::Context& ctx, PGconn* started, bool pipeline) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(started, &PQfinish);
  if (!pg) return base::Fail(std::string(kConnecting) + ": out of memory");
  auto libpqError = [&] {
    std::string text = TrimLineFeeds(PQerrorMessage(pg.get()));
    return base::Error(text.empty() ? std::string(kConnecting) + ": connection failed" : text);
  };
  if (PQstatus(pg.get()) == CONNECTION_BAD) return base::Fail(libpqError());
  PQsetNoticeProcessor(pg.get(), IgnoreNotice, nullptr);

  // libpq moves on to the next host, or the next address, inside PQconnectPoll; the socket may
  // change with every step.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return base::Fail(libpqError());
    const int fd = PQsocket(pg.get());
    if (fd < 0) return base::Fail(libpqError());
    pollfd p{fd, static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = poll(&p, 1, ctx.poll_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SystemError(kConnecting, errno));
    }
    if (n == 0) {
      if (ctx.expired()) return base::Fail(DeadlineError(kConnecting));
      continue;
    }
    status = PQconnectPoll(pg.get());
  }

  if (PQsetnonblocking(pg.get(), 1) != 0) return base::Fail(libpqError());
  // Terse: libpq's own texts then hold no DETAIL, which may echo row values.
  PQsetErrorVerbosity(pg.get(), PQERRORS_TERSE);
  if (pipeline && PQenterPipelineMode(pg.get()) != 1) return base::Fail(libpqError());
  return std::unique_ptr<Conn>(new Conn(pg.release(), pipeline));
}

Conn::~Conn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

PGTransactionStatusType Conn::transaction_status() const {
  return pg_ != nullptr ? PQtransactionStatus(pg_) : PQTRANS_UNKNOWN;
}

base::Error Conn::Close(base::Error reason, bool cancel) {
  if (pg_ != nullptr) {
    // The server is reachable (it was a moment ago); the request makes it stop what it runs for us,
    // which it would otherwise finish before it noticed the closed connection.
    if (cancel) {
      if (PGcancel* c = PQgetCancel(pg_)) {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }
    }
    PQfinish(pg_);
    pg_ = nullptr;
  }
  closed_ = reason;
  return reason;
}

base::Error Conn::Lost() {
  std::string text = pg_ != nullptr ? TrimLineFeeds(PQerrorMessage(pg_)) : std::string();
  return Close(base::Error(text.empty() ? "connection to the database lost" : text), false);
}

base::Result<short> Conn::Wait(const base::Context& ctx, short events, std::string_view doing) {
  for (;;) {
    if (ctx.expired()) return base::Fail(Close(DeadlineError(doing), true));
    pollfd p{PQsocket(pg_), events, 0};
    const int n = poll(&p, 1, ctx.poll_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Close(base::Error(SystemError(doing, errno)), true));
    }
    if (n > 0) return p.revents;
  }
}

base::Status Conn::Flush(const base::Context& ctx) {
  for (;;) {
    const int r = PQflush(pg_);
    if (r == 0) return {};
    if (r < 0) return base::Fail(Lost());
    // The server may be writing results while we still send: read them, or both sides block.
    auto ready = Wait(ctx, POLLOUT | POLLIN, kSending);
    if (!ready) return base::Fail(ready.error());
    if ((*ready & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(pg_) == 0) return base::Fail(Lost());
  }
}

base::Result<PGresult*> Conn::Next(const base::Context& ctx) {
  while (PQisBusy(pg_)) {
    auto ready = Wait(ctx, POLLIN, kWaiting);
    if (!ready) return base::Fail(ready.error());
    if (PQconsumeInput(pg_) == 0) return base::Fail(Lost());
  }
  return PQgetResult(pg_);
}

base::Status Conn::Send(const Statement& statement) {
  std::vector<const char*> values(statement.params.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = statement.params[i] ? statement.params[i]->c_str() : nullptr;
  }
  const std::string sql(statement.sql);
  // Text parameters of types the server infers, text results.
  if (PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) != 1) {
    std::string text = TrimLineFeeds(PQerrorMessage(pg_));
    return base::Fail(Close(base::Error(text.empty() ? std::string(kSending) + ": statement refused" : text), true));
  }
  return {};
}

base::Result<Rows> Conn::Collect(const base::Context& ctx) {
  std::shared_ptr<PGresult> first;
  for (;;) {
    auto r = Next(ctx);
    if (!r) return base::Fail(r.error());
    if (*r == nullptr) break;
    if (!first) {
      first.reset(*r, &PQclear);
    } else {
      PQclear(*r);
    }
  }
  if (!first) return base::Fail(Close(base::Error("no result from the database"), true));
  switch (PQresultStatus(first.get())) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return Rows(std::move(first));
    case PGRES_PIPELINE_ABORTED:
      return base::Fail(NotRun());
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      if (PQstatus(pg_) == CONNECTION_BAD || SessionEnding(first.get())) {
        // The server's own words when it sent them (a terminated backend), else libpq's text of the
        // loss; either way without the detail.
        std::string text = TrimLineFeeds(PQresultErrorMessage(first.get()));
        if (text.empty()) return base::Fail(Lost());
        return base::Fail(Close(ServerError(first.get(), text), false));
      }
      return base::Fail(ServerError(first.get(), PQerrorMessage(pg_)));
    default:
      // COPY and the like: the connection's state is not one this layer can carry on from.
      return base::Fail(Close(base::Error(std::string("unexpected result from the database: ") +
                                          PQresStatus(PQresultStatus(first.get()))),
                              true));
  }
}

std::vector<base::Result<Rows>> Conn::Flight(const base::Context& ctx, std::span<const Statement* const> statements) {
  std::vector<base::Result<Rows>> out;
  out.reserve(statements.size());
  auto rest = [&](const base::Error& e) {
    while (out.size() < statements.size()) out.emplace_back(std::unexpected(e));
    return std::move(out);
  };
  if (!usable()) return rest(*closed_);
  // Nothing is sent once the deadline has passed; the connection stays good.
  if (ctx.expired()) return rest(DeadlineError(kSending));

  // A statement libpq cannot carry ends the flight before it.
  std::size_t sendable = statements.size();
  std::optional<base::Error> refused;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (auto st = Sendable(*statements[i]); !st) {
      sendable = i;
      refused = st.error();
      break;
    }
  }

  bool failed = false;
  if (pipeline_ && sendable > 0) {
    for (std::size_t i = 0; i < sendable; ++i) {
      if (!Send(*statements[i])) return rest(*closed_);
    }
    if (PQpipelineSync(pg_) != 1) return rest(Lost());
    if (!Flush(ctx)) return rest(*closed_);
    for (std::size_t i = 0; i < sendable; ++i) {
      auto r = Collect(ctx);
      if (!usable()) return rest(*closed_);
      failed = failed || !r;
      out.push_back(std::move(r));
    }
    auto sync = Next(ctx);
    if (sync && *sync != nullptr && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC) {
      PQclear(*sync);
    } else if (sync) {
      if (*sync != nullptr) PQclear(*sync);
      Close(base::Error("unexpected result from the database in place of the pipeline sync"), true);
    }
  } else {
    for (std::size_t i = 0; i < sendable; ++i) {
      if (failed) {
        out.emplace_back(std::unexpected(NotRun()));
        continue;
      }
      if (!Send(*statements[i]) || !Flush(ctx)) return rest(*closed_);
      auto r = Collect(ctx);
      if (!usable()) return rest(*closed_);
      failed = !r;
      out.push_back(std::move(r));
    }
  }
  if (refused && out.size() < statements.size()) out.emplace_back(std::unexpected(failed ? NotRun() : *refused));
  return rest(NotRun());
}

void Conn::SendRollback(const base::Context& ctx) {
  if (!usable() || !Send(kRollback)) return;
  if (pipeline_) {
    if (PQpipelineSync(pg_) != 1) {
      Lost();
      return;
    }
    if (Flush(ctx)) ++unread_syncs_;
    return;
  }
  if (!Flush(ctx)) return;
  if (auto r = Collect(ctx); !r && usable()) Close(r.error(), false);
}

base::Status Conn::Settle(const base::Context& ctx) {
  if (!usable()) return base::Fail(*closed_);
  while (unread_syncs_ > 0) {
    auto r = Next(ctx);
    if (!r) return base::Fail(r.error());
    if (*r == nullptr) continue;
    if (PQresultStatus(*r) == PGRES_PIPELINE_SYNC) --unread_syncs_;
    PQclear(*r);
  }
  // A connection the server closed while it sat idle (a restart, a terminated backend) is readable:
  // its last words come as a notice, then the end of the stream.
  for (int round = 0; round < 8; ++round) {
    pollfd p{PQsocket(pg_), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) return base::Fail(Lost());
  }
  if (PQstatus(pg_) != CONNECTION_OK) return base::Fail(Lost());
  if (PQtransactionStatus(pg_) != PQTRANS_IDLE) {
    return base::Fail(Close(base::Error("connection left inside a transaction"), false));
  }
  return {};
}

}  // namespace db
