#include "internal/db/conninfo.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  return {};
}

}  // namespace db
