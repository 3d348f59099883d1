// A throw-away PgBouncer in transaction pooling mode in front of a PgServer, for tests: its own
// temporary directory, a free TCP port on 127.0.0.1, every database of the server reachable under
// its own name; stopped on destruction (and killed at exit or on a fatal signal should the
// destructor not run). As root it runs as the `postgres` account, because it refuses to run as root.
// Construction failures throw std::runtime_error. One thread.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/pg_server.h"

namespace testing_support {

class PgBouncer {
 public:
  enum class Auth {
    kTrust,  // every client is let in; PgBouncer logs in to the server as the client's user
    kMd5,    // clients give the password of the auth file (PgServer::kAppPassword for "app")
  };

  // pool_size: server connections per database and user; more clients than that wait their turn.
  explicit PgBouncer(const PgServer& server, Auth auth = Auth::kTrust, int pool_size = 20);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  int port() const { return port_; }
  // postgresql://user[:password]@127.0.0.1:port/database, through the pooler.
  std::string Url(std::string_view database, std::string_view user = PgServer::kSuperuser,
                  std::string_view password = {}) const;
  // PgBouncer's own log so far.
  std::string Log() const;

 private:
  void Stop();

  std::string dir_;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace testing_support
