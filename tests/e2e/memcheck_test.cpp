// The binary under valgrind's memcheck on its creation, rerun and failure paths: no memory error
// and nothing definitely lost. Skipped in sanitizer builds (the two tools exclude each other) and
// where valgrind is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/command_fixture.h"
#include "tests/support/http_server.h"

namespace testing_support {
namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";

CommandResult UnderMemcheck(const std::map<std::string, std::string>& env) {
  return RunCommand({kValgrind, "--quiet", "--error-exitcode=99", "--leak-check=full",
                     "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", S3HA_BINARY},
                    env, std::chrono::seconds(120));
}

TEST(Memcheck, CreationRerunAndFailuresAreClean) {
#ifdef S3HA_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer build";
#endif
  if (access(kValgrind, X_OK) != 0) GTEST_SKIP() << "valgrind not installed";
  CommandFixture f;
  HttpServer kms([](const HttpRequest&) { return HttpResponse::Json(500, "no"); });

  struct Case {
    std::string name;
    Env env;
    int exit_status;
  };
  const Env base = f.Env();
  // The failures first: the key service is only asked while no cluster exists.
  const std::vector<Case> cases = {
      {"production refusal", With(base, {{"VANTREL_ENV", "prod"}}), 1},
      {"malformed database url", With(base, {{"DATABASE_URL", "postgres://%zz"}}), 1},
      {"server refuses", With(base, {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/x"}}), 1},
      {"key service fails",
       With(base, {{"VANTREL_KMS", "gcp"}, {"VANTREL_KMS_URL", kms.url()}, {"VANTREL_KMS_KEY", "k"}}), 1},
      {"creation", base, 0},
      {"rerun", base, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = UnderMemcheck(c.env);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_NE(LogLine(r.err), "") << r.err;  // valgrind adds lines only when it finds something
  }
}

}  // namespace
}  // namespace testing_support
