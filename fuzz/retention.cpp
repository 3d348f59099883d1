// The retention map (a JSON object of integers): decoding never crashes, agrees with an independent
// document parser wherever that one judges the text, decodes its own re-encoding to the same map,
// and FromEnv keeps the built-in map unless the text decodes to at least one member.

#include <cstdlib>

#include "fuzz/fuzz_check.h"
#include "fuzz/map_oracle.h"
#include "internal/config/config.h"
#include "internal/config/json_maps.h"

namespace {

using Map = std::map<std::string, std::int64_t>;

Map builtin;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("VANTREL_S3_RETENTION");
  builtin = config::FromEnv().S3RetentionDays;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto decoded = config::detail::decodeIntMap(text);
  const auto oracle = fuzz::OracleMap<std::int64_t>(text, fuzz::TakeInt64);
  if (oracle.judged) FUZZ_CHECK(decoded == oracle.map, fuzz::Show(text));
  if (decoded) {
    for (const auto& [k, v] : *decoded) FUZZ_CHECK(fuzz::ValidUtf8(k), fuzz::Show(text));
    const std::string again_text = nlohmann::json(*decoded).dump();
    const auto again = config::detail::decodeIntMap(again_text);
    FUZZ_CHECK(again.has_value() && *again == *decoded, fuzz::Show(again_text));
    // A map of integers is never a map of strings, unless it has no member.
    FUZZ_CHECK(config::detail::decodeStringMap(again_text).has_value() == decoded->empty(), fuzz::Show(again_text));
  }

  const std::string env = fuzz::EnvText(text);
  setenv("VANTREL_S3_RETENTION", env.c_str(), 1);
  const auto from_env = env.empty() ? std::nullopt : config::detail::decodeIntMap(env);
  FUZZ_CHECK(config::FromEnv().S3RetentionDays == (from_env && !from_env->empty() ? *from_env : builtin),
             fuzz::Show(env));
  return 0;
}
