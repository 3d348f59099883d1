#include "internal/db/conn.h"
#include "internal/db/conninfo.h"
#include "internal/db/db.h"

namespace db {

base::Result<std::unique_ptr<Pool>> Pool::New(std::string_view conninfo, PoolOptions options) {
  std::string text(conninfo);
  if (text.find('\0') != std::string::npos) return base::Fail("invalid database connection string: NUL byte");
  if (auto st = CheckConnInfo(text); !st) return base::Fail(st.error());
  return std::unique_ptr<Pool>(new Pool(std::move(text), options));
}

Pool::Pool(std::string conninfo, PoolOptions options) : conninfo_(std::move(conninfo)), options_(options) {}

Pool::~Pool() { Close(); }

base::Result<Tx> Pool::Begin(const base::Context& ctx) {
  // The most recently used connection first; one that cannot be made ready is dropped, unless the
  // deadline stopped the attempt (a new connection would not make it either).
  while (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    auto ready = conn->Settle(ctx);
    if (ready) return Tx(this, std::move(conn), ctx);
    if (ready.error().Is(base::Context::DeadlineExceeded())) return base::Fail(ready.error());
  }
  auto conn = Conn::Open(ctx, conninfo_, options_.pipeline);
  if (!conn) return base::Fail(conn.error());
  return Tx(this, std::move(*conn), ctx);
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn && conn->usable()) idle_.push_back(std::move(conn));
}

void Pool::Close() { idle_.clear(); }

}  // namespace db
