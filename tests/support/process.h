// Helpers for the throw-away daemons of the tests (PostgreSQL, PgBouncer): running as the
// `postgres` account when we are root, a directory that account can reach, a free loopback port,
// and a registry of daemons to kill at exit or on a fatal signal should their owner not stop them.
// Failures throw std::runtime_error. The registry may be used from any thread; the rest, one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

bool IsRoot();

// argv, to be run as the postgres account when we are root (through runuser), else as it is.
std::vector<std::string> AsPostgres(std::vector<std::string> argv);
// Hands path to the postgres account when we are root; does nothing otherwise.
void GiveToPostgres(const std::string& path);

// A new directory named prefix + "-XXXXXX", owned by the postgres account when we are root: then
// under /tmp, because a TMPDIR may be private, else under the temporary directory.
std::string MakeDaemonDir(std::string_view prefix);

// A TCP port on 127.0.0.1 that was free a moment ago (another may take it before it is bound).
int FreePort();

// Sends `signal` to pid at exit or on SIGINT, SIGTERM, SIGHUP or SIGABRT, unless forgotten first.
// Room for 40 daemons; beyond that a pid is not registered.
void KillAtExit(pid_t pid, int signal);
void ForgetAtExit(pid_t pid);

}  // namespace testing_support
