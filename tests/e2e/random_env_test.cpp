// Random and hostile environments against the built command: every one of the settings set to
// random bytes, invalid UTF-8, huge numbers, durations at the 64-bit limits, deeply nested JSON,
// long texts or plausible values, the database always the test server's and the key service a
// loopback server that answers at random. Each run must end in time with status 0 or 1, write one
// log line and nothing on standard output, show no secret, and leave either no row or one whole
// cluster. S3HA_RANDOM_ENV_SEED picks the seed, S3HA_RANDOM_ENV_COUNT the number of environments,
// S3HA_RANDOM_ENV_ONLY a single environment (by index) to replay; S3HA_RANDOM_ENV_VERBOSE prints
// every run's outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "tests/e2e/command_fixture.h"
#include "tests/support/http_server.h"

namespace testing_support {
namespace {

constexpr std::uint64_t kDefaultSeed = 20250601;
constexpr int kDefaultCount = 2000;
constexpr std::size_t kEnvBudget = 1 << 20;  // bytes of values per environment, far below ARG_MAX

std::uint64_t EnvNumber(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : def;
}

std::string HexOf(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(kHex[rng() % 16]);
  return s;
}

struct Case {
  int index = 0;
  Env env;
  std::vector<std::string> secrets;  // texts that must not reach standard error
};

// Builds the environment of one index; the same seed and index always give the same environment.
class Generator {
 public:
  Generator(std::uint64_t seed, int index, std::string kms_url)
      : index_(index), rng_(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(index)),
        kms_url_(std::move(kms_url)) {}

  Case Make(const std::string& database_url) {
    Case c;
    c.index = index_;
    // Some environments keep the settings that decide a creation sane, so that creations happen too.
    const bool sane = Chance(40);
    for (const auto& s : config::kSettings) {
      const std::string name(s.variable);
      std::optional<std::string> v;
      if (!Chance(15)) v = Hostile(name);
      if (v) c.env[name] = *v;
    }
    if (sane) {
      for (const auto& [name, values] : SaneValues()) {
        if (Chance(90)) {
          const std::string& pick = values[rng_() % values.size()];
          if (pick.empty()) {
            c.env.erase(name);
          } else {
            c.env[name] = pick;
          }
        }
      }
    } else if (Chance(30)) {
      c.env["VANTREL_ENV"] = Chance(50) ? "prod" : "Prod";
    }
    c.env["DATABASE_URL"] = database_url;

    // Master keys: a valid one (a secret to watch for), random text, or none.
    for (const std::string name : {"VANTREL_MASTER_KEY", "VANTREL_MASTER_KEY_PREVIOUS"}) {
      const int pick = static_cast<int>(rng_() % 100);
      if (pick < (sane ? 80 : 40) || (name == "VANTREL_MASTER_KEY_PREVIOUS" && pick < 50)) {
        std::string key(32, '\0');
        for (char& b : key) b = static_cast<char>(rng_());
        c.env[name] = Base64(key);
        c.secrets.push_back(c.env[name]);
        c.secrets.push_back(key);
      } else if (pick < 90) {
        c.env.erase(name);
      }
    }

    // Key management: unset, env, gcp (always at the loopback service) or hostile.
    const int mode = static_cast<int>(rng_() % 4);
    if (mode == 0) c.env.erase("VANTREL_KMS");
    if (mode == 1) c.env["VANTREL_KMS"] = "env";
    if (const auto it = c.env.find("VANTREL_KMS"); mode == 2 || (it != c.env.end() && it->second == "gcp")) {
      c.env["VANTREL_KMS"] = "gcp";
      // The answer the service gives is chosen by the path, so that it belongs to this environment.
      std::string base = kms_url_ + "/a" + std::to_string(rng_() % 9) + "." + std::to_string(rng_() % 1000);
      if (Chance(10)) base += "/" + Hostile("VANTREL_KMS_URL").value_or("");
      c.env["VANTREL_KMS_URL"] = base;
      if (Chance(70)) c.env["VANTREL_KMS_KEY"] = "projects/p/locations/l/keyRings/r/cryptoKeys/k";
    }
    if (Chance(50)) {
      c.env["VANTREL_KMS_TOKEN"] = "kms-token-" + HexOf(rng_, 16);
      c.secrets.push_back(c.env["VANTREL_KMS_TOKEN"]);
    }

    // Keep the whole environment within what execve carries.
    std::size_t total = 0;
    for (auto& [name, value] : c.env) {
      if (total + value.size() > kEnvBudget && name != "DATABASE_URL" && name != "VANTREL_KMS_URL") value = "x";
      total += value.size();
    }
    for (auto it = c.env.begin(); it != c.env.end();) {
      it = it->second.empty() && Chance(50) ? c.env.erase(it) : std::next(it);
    }
    return c;
  }

 private:
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  std::string Bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(1 + rng_() % 255));
    return s;
  }

  std::string Length() {
    const std::size_t n = rng_() % 100 < 90 ? rng_() % 40 : rng_() % 2000;
    return Bytes(n);
  }

  std::string Pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }

  // A random hostile value, or none (unset).
  std::optional<std::string> Hostile(const std::string& name) {
    switch (rng_() % 11) {
      case 0:
        return Length();
      case 1: {  // invalid UTF-8 among plain text
        static const std::vector<std::string> bad = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                                     "\xe2\x82", "\x80", "\xef\xbb\xbf", "\xe2\x80\xa8"};
        std::string s;
        for (int i = static_cast<int>(rng_() % 6); i >= 0; --i) s += Pick(bad) + Pick({"a", "1", " ", "=", "\""});
        return s;
      }
      case 2: {  // huge numbers
        std::string s = Pick({"", "+", "-"});
        for (int i = 0; i < 30; ++i) s.push_back(static_cast<char>('0' + rng_() % 10));
        return Pick({s, "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                     "-9223372036854775809", "18446744073709551616", "0x10", "1e30", "-0", "+", "00012"});
      }
      case 3:  // durations at and beyond the limits of the nanosecond count
        return Pick({"2562047h47m16.854775807s", "2562047h47m16.854775808s", "-2562047h47m16.854775808s",
                     "-2562047h47m16.854775809s", "9223372036854775807ns", "9223372036854775808ns",
                     "-9223372036854775808ns", "1.99999999999999999999h", "0.0000000001ns", "-1ns", "0", "+0s",
                     "1h1h1h", ".5s", "5.s", ".s", "1\xc2\xb5s", "1\xce\xbcs", "1\xb5s"});
      case 4: {  // deeply nested JSON
        const std::size_t n = 10000;
        std::string s;
        const bool objects = rng_() % 2 == 0;
        for (std::size_t i = 0; i < n; ++i) s += objects ? "{\"a\":" : "[";
        if (rng_() % 2 == 0) {
          s += "\"x\"";
          for (std::size_t i = 0; i < n; ++i) s += objects ? "}" : "]";
        }
        return s;
      }
      case 5: {  // long texts
        const std::size_t n = 64 * 1024;
        return rng_() % 2 == 0 ? std::string(n, static_cast<char>(1 + rng_() % 255)) : Bytes(n);
      }
      case 6:  // JSON of every wrong shape
        return Pick({"{}", "null", "[]", "{\"a\":1}", "{\"a\":null}", "{\"2.3\":\"\xff\"}", "{\"\\ud800\":\"x\"}",
                     "{\"a\":\"b\",\"a\":1}", "{\"db\":1.5}", "{\"db\":9223372036854775808}", "\xef\xbb\xbf{}",
                     "{\"a\":\"b\"} x", "{\"9\":\"\"}", "{\"\":\"\"}", "{\"a\":{\"b\":\"c\"}}",
                     "{\"n\":\"10.240.1.0/24\",\"m\":\"10.240.1.0/24\"}"});
      case 7:  // text that means something elsewhere
        return Pick({"'; DROP TABLE tasks; --", "$1", "%s%n%x", "\r\nX-Injected: 1", "a\nb", "\t", " ", "=", "\"",
                     "\\", "../../etc/passwd", "oci:x", "http://127.0.0.1:1/", "postgres://x@127.0.0.1:1/y",
                     "${HOME}", "\x1b[2J", "\xc2\x85", "\xe2\x80\xae"});
      case 8:  // plausible values of every kind
        return Pick({"45s", "1m30s", "0", "-5s", "5", "+5", "true", "TRUE", "1", "false", "prod", "dev", "env", "gcp",
                     "10.240.0.0/16", "{\"node-a\":\"10.240.1.0/24\"}", "{\"2.3\":\"docker.io/dxflrs/garage:v2.3.0\"}",
                     "{\"db\":10}", "reg.example", "/a, /b ,", name});
      case 9:
        return std::string();
      default:
        return std::nullopt;
    }
  }

  // Values of the settings a creation depends on that let it go through; "" leaves a setting unset.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& SaneValues() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> values = {
        {"VANTREL_ENV", {"", "dev"}},
        {"NODE_TTL", {"", "30s", "1h"}},
        {"VANTREL_S3_VERSIONS",
         {"", "{\"2.3\":\"docker.io/dxflrs/garage:v2.3.0\"}", "{\"2.10\":\"docker.io/x/garage:v2.10\",\"2.3\":\"d/g\"}"}},
        {"VANTREL_S3_PORT_BASE", {"", "9000", "64120"}},
        {"VANTREL_S3_POOL_SIZE_MB", {"", "512", "10240"}},
        {"VANTREL_S3_REGION", {"", "eu-1", "eu <&> \"1\""}},
        {"VANTREL_REGISTRY_ENABLED", {"", "true", "false"}},
        {"VANTREL_REGISTRY_HOST", {"", "reg.example"}},
        {"VANTREL_REGISTRY_IMAGE", {""}},
        {"ROUTE_DOMAIN", {"", "example.org"}},
        {"VANTREL_KMS", {"", "env", "gcp"}},
        {"VANTREL_KMS_KEY", {"projects/p/locations/l/keyRings/r/cryptoKeys/k"}},
    };
    return values;
  }

  int index_;
  std::mt19937_64 rng_;
  std::string kms_url_;
};

// The key service: the path's "/a<answer>.<delay>" prefix says how it answers.
HttpResponse KeyServiceAnswer(const HttpRequest& req) {
  int answer = 0, delay = 0;
  if (std::sscanf(req.target.c_str(), "/a%d.%d", &answer, &delay) != 2) return HttpResponse::Json(404, "{}");
  HttpResponse r;
  switch (answer) {
    case 0: r = HttpResponse::Json(200, R"({"name":"k/cryptoKeyVersions/1","ciphertext":"CiQAc2VjcmV0"})"); break;
    case 1: r = HttpResponse::Json(500, std::string(1000, 'x')); break;
    case 2: r = HttpResponse::Json(200, "not json \xff\xfe"); break;
    case 3: r = HttpResponse::Json(200, R"({"ciphertext":5})"); break;
    case 4: r = HttpResponse::Json(200, "{}"); break;
    case 5: r = HttpResponse::Json(200, std::string(2000, '[')); break;
    case 6: r.action = HttpResponse::Action::kReset; break;
    case 7: r = HttpResponse::Json(200, R"({"ciphertext":")" + std::string((1 << 20) + 10, 'c') + "\"}"); break;
    default: {
      // A redirect to the same request with the first answer.
      std::string target = req.target;
      target.replace(0, target.find('.'), "/a0");
      r = HttpResponse::Redirect(307, target);
      break;
    }
  }
  r.delay = std::chrono::milliseconds(std::clamp(delay, 0, 1000));
  return r;
}

// stderr as one record "<date> <time> <LEVEL> <rest>\n"; returns "<LEVEL> <rest>" or "" when it is
// not exactly that. Written without std::regex, whose matching recurses per character and would
// exhaust the stack on the long lines hostile values produce.
std::string OneRecord(const std::string& err) {
  if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1) return {};
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (err.size() < kForm.size()) return {};
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const char c = err[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return {};
  }
  std::string rest = err.substr(kForm.size(), err.size() - kForm.size() - 1);
  if (!rest.starts_with("INFO ") && !rest.starts_with("ERROR ")) return {};
  return rest;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A run of 48 or more lower-case hex digits (the admin token, the RPC secret) that no input holds.
std::string UnexplainedHexRun(const std::string& err, const Env& env) {
  for (std::size_t i = 0; i < err.size();) {
    if (!IsLowerHex(err[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < err.size() && IsLowerHex(err[j])) ++j;
    if (j - i >= 48) {
      const std::string run = err.substr(i, j - i);
      const bool echoed = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
        return kv.second.find(run) != std::string::npos || base::Quote(kv.second).find(run) != std::string::npos;
      });
      if (!echoed) return run;
    }
    i = j;
  }
  return {};
}

// A short, printable account of an environment for a failure message.
std::string Describe(const Case& c) {
  std::string out = "environment " + std::to_string(c.index) + ":";
  for (const auto& [k, v] : c.env) {
    std::string q = base::Quote(v);
    if (q.size() > 80) q = q.substr(0, 80) + "...(" + std::to_string(v.size()) + " bytes)";
    out += "\n  " + k + "=" + q;
  }
  return out;
}

// Counts and references of what a run left: either nothing, or one whole cluster.
constexpr const char* kStateQuery = R"(SELECT
  (SELECT count(*) FROM tenants), (SELECT count(*) FROM apps), (SELECT count(*) FROM volumes),
  (SELECT count(*) FROM s3_pools), (SELECT count(*) FROM tasks),
  (SELECT count(*) FROM s3_pools p JOIN apps a ON a.id = p.app_id AND a.is_s3_pool
     JOIN volumes v ON v.id = p.volume_id AND v.app_id = a.id),
  (SELECT count(DISTINCT v.node_id) FROM volumes v JOIN nodes n ON n.id = v.node_id),
  (SELECT count(*) FROM tasks t JOIN volumes v ON v.node_id = t.node_id AND t.payload->>'volume_id' = v.id::text),
  (SELECT count(DISTINCT cluster_key) FROM s3_pools),
  (SELECT count(DISTINCT (admin_token, kek_id)) FROM s3_pools),
  (SELECT count(*) FROM s3_pools WHERE starts_with(admin_token, 'vtrv1:')
     AND (kek_id = '' OR starts_with(admin_token, 'vtrv1:' || kek_id || ':'))),
  (SELECT count(*) FROM tenants t WHERE t.id = '00000000-0000-0000-0000-000000000001'
     AND NOT EXISTS (SELECT 1 FROM apps a WHERE a.tenant_id <> t.id)))";

const Row kNothing = {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
const Row kWholeCluster = {"1", "3", "3", "3", "3", "3", "3", "3", "1", "1", "3", "1"};

// The kind of a failure reason for the summary: a key service error without its URL, any other
// reason by its first words.
std::string ReasonClass(const std::string& reason) {
  if (reason.starts_with("\"kms ")) {
    const std::size_t at = reason.find(":encrypt: ");
    return at == std::string::npos ? "kms (request not sent)" : "kms: " + reason.substr(at + 10, 30);
  }
  return reason.substr(0, 36);
}

struct Outcome {
  std::string kind;    // the log line up to its attributes
  std::string reason;  // the start of the reason, when there is one
  bool cluster = false;
  std::string summary;
  std::vector<std::string> problems;
};

// Runs the command in one environment against the fixture's database and judges what it did; then
// empties the member tables again.
Outcome RunOne(const CommandFixture& f, const Case& c) {
  // Nodes count as healthy only when seen lately, and the runs go on for minutes.
  f.Exec("UPDATE nodes SET last_seen_at = now()");
  const CommandResult r = RunCommand({S3HA_BINARY}, c.env, std::chrono::seconds(45));
  const Row state = f.Query(kStateQuery).at(0);
  if (state != kNothing) {
    f.Exec("DELETE FROM tasks; DELETE FROM s3_pools; DELETE FROM volumes; DELETE FROM apps; DELETE FROM tenants");
  }

  Outcome o;
  const std::string record = OneRecord(r.err);
  o.kind = record.substr(0, record.find(" reason="));
  if (record.size() > o.kind.size()) o.reason = ReasonClass(record.substr(o.kind.size() + 8));
  o.cluster = state == kWholeCluster;
  o.summary = "exit " + std::to_string(r.exit_status) + " after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count()) +
              " ms, stderr " + base::Quote(r.err.substr(0, 300));
  auto& p = o.problems;
  if (r.timed_out) p.push_back("timed out");
  if (r.exit_status != 0 && r.exit_status != 1) p.push_back("exit status " + std::to_string(r.exit_status));
  if (!r.out.empty()) p.push_back("standard output: " + base::Quote(r.out.substr(0, 200)));
  if (record.empty()) p.push_back("standard error is not one log line");
  if (r.err.size() < 4096 && LogLine(r.err) != record) p.push_back("the log line form differs");
  if (r.exit_status == 0 && (record != kCommitted || state != kWholeCluster)) {
    p.push_back("status 0 without one whole cluster: " + ::testing::PrintToString(state));
  }
  if (r.exit_status == 1 && (!record.starts_with("ERROR ") || state != kNothing)) {
    p.push_back("status 1 with rows or without an ERROR line: " + ::testing::PrintToString(state));
  }
  if (state != kNothing && state != kWholeCluster) p.push_back("partial rows: " + ::testing::PrintToString(state));
  for (const std::string& secret : c.secrets) {
    const std::string quoted = base::Quote(secret);
    if (r.err.find(secret) != std::string::npos || r.err.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos) {
      p.push_back("a secret on standard error");
    }
  }
  if (const std::string run = UnexplainedHexRun(r.err, c.env); !run.empty()) {
    p.push_back("a hex secret on standard error: " + run);
  }
  return o;
}

// Headers the command's HTTP client sends; anything else would have been injected.
bool ExpectedHeader(const std::string& name) {
  std::string n = name;
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n == "host" || n == "accept" || n == "content-type" || n == "content-length" || n == "authorization" ||
         n == "expect" || n == "user-agent";
}

constexpr int kShards = 4;

// The environments are split into shards, each its own test (and process, with its own server), so
// that each stays within the per-test time limit and the shards can run side by side.
class RandomEnvironments : public ::testing::TestWithParam<int> {};

TEST_P(RandomEnvironments, EveryRunEndsCleanlyWithOneLineAndWholeOrNoRows) {
  const std::uint64_t seed = EnvNumber("S3HA_RANDOM_ENV_SEED", kDefaultSeed);
  const int count = static_cast<int>(EnvNumber("S3HA_RANDOM_ENV_COUNT", kDefaultCount));
  const long only = std::getenv("S3HA_RANDOM_ENV_ONLY") ? static_cast<long>(EnvNumber("S3HA_RANDOM_ENV_ONLY", 0)) : -1;
  const int shard = GetParam();
  int begin = count * shard / kShards;
  int end = count * (shard + 1) / kShards;
  if (only >= 0) {
    if (only < begin || only >= end) GTEST_SKIP() << "environment " << only << " is in another shard";
    begin = static_cast<int>(only);
    end = begin + 1;
  }
  std::printf("random environments: seed %" PRIu64 " (S3HA_RANDOM_ENV_SEED), environments %d to %d of %d\n", seed,
              begin, end - 1, count);
  RecordProperty("seed", std::to_string(seed));

  std::atomic<int> injected_headers{0};
  HttpServer kms([&](const HttpRequest& req) {
    for (const auto& h : req.headers) {
      if (!ExpectedHeader(h.name)) ++injected_headers;
    }
    return KeyServiceAnswer(req);
  });

  const int workers = std::min(end - begin, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  // Databases are made on this thread: the server's helpers are not for several threads.
  std::vector<std::unique_ptr<CommandFixture>> fixtures;
  for (int w = 0; w < workers; ++w) fixtures.push_back(std::make_unique<CommandFixture>());

  std::mutex mu;
  std::vector<std::string> failures;
  std::map<std::string, int> outcomes;  // first words of the log line -> runs
  std::map<std::string, int> reasons;   // start of the failure reason -> runs
  int clusters = 0;
  std::atomic<int> next{begin};
  const bool verbose = std::getenv("S3HA_RANDOM_ENV_VERBOSE") != nullptr;

  auto work = [&](const CommandFixture& f) {
    for (int i; (i = next++) < end;) {
      Generator gen(seed, i, kms.url());
      const Case c = gen.Make(f.url());
      Outcome o;
      try {
        o = RunOne(f, c);
      } catch (const std::exception& e) {
        o.problems.push_back(e.what());
      }
      std::lock_guard<std::mutex> lock(mu);
      if (verbose) std::printf("%d: %s\n", i, o.summary.c_str());
      ++outcomes[o.kind];
      if (!o.reason.empty()) ++reasons[o.reason];
      if (o.cluster) ++clusters;
      if (!o.problems.empty()) {
        std::string msg = Describe(c) + "\n  -> " + o.summary;
        for (const auto& p : o.problems) msg += "\n  problem: " + p;
        failures.push_back(msg);
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& f : fixtures) threads.emplace_back(work, std::ref(*f));
  for (auto& t : threads) t.join();

  for (const auto& [kind, n] : outcomes) std::printf("  %5d  %s\n", n, kind.c_str());
  std::printf("  %5d  runs left a whole cluster\nreasons of the failed creations:\n", clusters);
  for (const auto& [reason, n] : reasons) std::printf("  %5d  %s\n", n, reason.c_str());
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << end - begin << " runs failed (seed " << seed
                                << "); the first:\n" << (failures.empty() ? "" : failures.front());
  for (std::size_t k = 1; k < failures.size() && k < 5; ++k) ADD_FAILURE() << failures[k];
  EXPECT_EQ(injected_headers.load(), 0) << "requests to the key service carried headers of their own making";
  // The runs must reach every stage, creation included, or the test proves little.
  if (end - begin >= 200) {
    EXPECT_GE(clusters, (end - begin) / 20);
    EXPECT_GE(outcomes["ERROR invalid operator configuration"], (end - begin) / 50);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomEnvironments, ::testing::Range(0, kShards));

}  // namespace
}  // namespace testing_support
