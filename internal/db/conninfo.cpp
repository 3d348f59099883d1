#include "internal/db/conninfo.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "internal/db/errors.h"

namespace db {

namespace {

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// Files libpq opens when the string or the environment names them. libpq's own defaults under
// ~/.postgresql and ~/.pgpass are optional and not checked.
struct NamedFile {
  const char* keyword;
  const char* envvar;
};
constexpr NamedFile kFiles[] = {
    {"sslrootcert", "PGSSLROOTCERT"}, {"sslcert", "PGSSLCERT"}, {"sslkey", "PGSSLKEY"},
    {"sslcrl", "PGSSLCRL"},           {"passfile", "PGPASSFILE"},
};

const std::set<std::string, std::less<>>& Keywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    char* err = nullptr;
    Options all(PQconninfoParse("", &err));
    if (err != nullptr) PQfreemem(err);
    for (const PQconninfoOption* o = all.get(); o != nullptr && o->keyword != nullptr; ++o) out.insert(o->keyword);
    return out;
  }();
  return keywords;
}

const char* Value(const PQconninfoOption* options, std::string_view keyword) {
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (keyword == o->keyword) return o->val != nullptr && *o->val != '\0' ? o->val : nullptr;
  }
  return nullptr;
}

// The value the string gives, else the one of libpq's environment variable; empty when neither.
std::string Effective(const PQconninfoOption* options, std::string_view keyword, const char* envvar) {
  if (const char* v = Value(options, keyword)) return v;
  const char* e = std::getenv(envvar);
  return e != nullptr ? e : "";
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A user or password with an unescaped "@" or "/" makes libpq read part of it as a host or a port,
// and its connect-time messages then quote that part. Such strings are refused here, before any
// message can hold them.
base::Status CheckHostsAndPorts(const PQconninfoOption* options) {
  if (const char* ports = Value(options, "port")) {
    for (const std::string& p : SplitList(ports)) {
      if (!TrimBlanks(p).empty() && !AllDigits(TrimBlanks(p))) {
        return base::Fail("invalid database connection string: a port is not a number (an unescaped \"/\" or "
                          "\"@\" in the user or password?)");
      }
    }
  }
  for (const char* keyword : {"host", "hostaddr"}) {
    const char* hosts = Value(options, keyword);
    if (hosts != nullptr && std::strchr(hosts, '@') != nullptr) {
      return base::Fail("invalid database connection string: a host holds \"@\" (an unescaped \"@\" in the user "
                        "or password?)");
    }
  }
  return {};
}

// libpq ignores a password file that others may read, with a warning of its own on standard error;
// the command refuses it instead, so that the warning never mixes with its log line.
base::Status CheckPasswordFilePrivate(const PQconninfoOption* options) {
  if (!Effective(options, "password", "PGPASSWORD").empty()) return {};  // the file is not read then
  std::string path = Effective(options, "passfile", "PGPASSFILE");
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    std::string dir = home != nullptr ? home : "";
    if (dir.empty()) {
      if (const passwd* pw = getpwuid(getuid())) dir = pw->pw_dir;
    }
    if (dir.empty()) return {};
    path = dir + "/.pgpass";
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return base::Fail("password file \"" + path + "\" has group or world access; permissions should be u=rw (0600)");
  }
  return {};
}

base::Status CheckReadable(const char* keyword, const std::string& path, const char* from_env) {
  auto fail = [&](int err) {
    std::string m = "cannot read " + std::string(keyword) + " file \"" + path + "\"";
    if (from_env != nullptr) m += " (from " + std::string(from_env) + ")";
    return base::Fail(m + ": " + std::strerror(err));
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st{};
  const bool is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  if (is_dir) return fail(EISDIR);
  return {};
}

}  // namespace

std::string RedactParseMessage(std::string_view message) {
  static constexpr std::string_view kSeparators[] = {"=", ":", "/", "]", "@", "?", "&"};
  auto kept = [](std::string_view inner) {
    for (auto s : kSeparators) {
      if (inner == s) return true;
    }
    return Keywords().contains(inner);
  };
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('"', pos);
    if (open == std::string_view::npos) break;
    out.append(message.substr(pos, open - pos));
    // Where the quoted part ends. One character (a quote among them) is quoted alone; a longer
    // fragment of the input may hold quotes itself: libpq puts such fragments last in the message,
    // except the keyword of "missing \"=\" after ...", which holds no blank.
    std::size_t close;
    if (open + 2 < message.size() && message[open + 2] == '"' &&
        (open + 3 == message.size() || message[open + 3] == ' ' || message[open + 3] == ')')) {
      close = open + 2;
    } else {
      close = message.find('"', open + 1);
      if (close == std::string_view::npos) {
        close = message.size();
      } else if (!kept(message.substr(open + 1, close - open - 1))) {
        const std::size_t blank = message.find("\" ", open + 1);
        close = message.back() == '"' ? message.size() - 1 : blank == std::string_view::npos ? message.size() : blank;
      }
    }
    const std::string_view inner = message.substr(open + 1, close - open - 1);
    out += '"';
    out.append(kept(inner) ? inner : std::string_view("..."));
    out += '"';
    pos = close + 1;
  }
  if (pos < message.size()) out.append(message.substr(pos));
  return out;
}

base::Status CheckConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  Options options(PQconninfoParse(conninfo.c_str(), &err));
  if (!options) {
    std::string message = err != nullptr ? TrimLineFeeds(err) : std::string("out of memory");
    if (err != nullptr) PQfreemem(err);
    return base::Fail("invalid database connection string: " + RedactParseMessage(message));
  }
  for (const NamedFile& file : kFiles) {
    const char* value = nullptr;
    for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, file.keyword) == 0) value = o->val;
    }
    const char* from_env = nullptr;
    if (value == nullptr || *value == '\0') {
      value = std::getenv(file.envvar);
      from_env = file.envvar;
    }
    if (value == nullptr || *value == '\0') continue;
    // "system" asks for the system's trusted roots, not a file.
    if (std::strcmp(file.keyword, "sslrootcert") == 0 && std::strcmp(value, "system") == 0) continue;
    if (auto st = CheckReadable(file.keyword, value, from_env); !st) return st;
  }
  if (auto st = CheckHostsAndPorts(options.get()); !st) return st;
  return CheckPasswordFilePrivate(options.get());
}

ConnectPlan PlanConnect(const std::string& conninfo) {
  ConnectPlan plan;
  char* err = nullptr;
  Options options(PQconninfoParse(conninfo.c_str(), &err));
  if (err != nullptr) PQfreemem(err);
  if (!options) return plan;
  // A service file may name the hosts; libpq alone knows them then.
  if (Value(options.get(), "service") != nullptr || std::getenv("PGSERVICE") != nullptr) return plan;

  // libpq's reading of connect_timeout: an integer, blanks around it allowed; zero or less means
  // none, and less than two seconds counts as two.
  const std::string timeout_text(TrimBlanks(Effective(options.get(), "connect_timeout", "PGCONNECT_TIMEOUT")));
  long long timeout = 0;
  const auto [end, ec] = std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout);
  if (timeout_text.empty() || ec != std::errc() || end != timeout_text.data() + timeout_text.size() || timeout <= 0) {
    return plan;
  }

  const std::vector<std::string> hosts = SplitList(Effective(options.get(), "host", "PGHOST"));
  const std::vector<std::string> addrs = SplitList(Effective(options.get(), "hostaddr", "PGHOSTADDR"));
  const std::vector<std::string> ports = SplitList(Effective(options.get(), "port", "PGPORT"));
  const std::size_t n = std::max<std::size_t>({hosts.size(), addrs.size(), 1});
  if ((!hosts.empty() && hosts.size() != n) || (!addrs.empty() && addrs.size() != n) ||
      (ports.size() > 1 && ports.size() != n)) {
    return plan;  // libpq reports the mismatch itself
  }
  for (const auto* list : {&hosts, &addrs, &ports}) {
    for (const std::string& element : *list) {
      if (element.empty()) return plan;
    }
  }

  ConnectOptions shared;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    const std::string_view k = o->keyword;
    if (o->val == nullptr || k == "host" || k == "hostaddr" || k == "port") continue;
    shared.emplace_back(o->keyword, o->val);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ConnectOptions attempt = shared;
    if (!hosts.empty()) attempt.emplace_back("host", hosts[i]);
    if (!addrs.empty()) attempt.emplace_back("hostaddr", addrs[i]);
    if (!ports.empty()) attempt.emplace_back("port", ports.size() == 1 ? ports[0] : ports[i]);
    plan.attempts.push_back(std::move(attempt));
  }
  plan.per_host = std::chrono::seconds(std::max<long long>(timeout, 2));
  return plan;
}

}  // namespace db
