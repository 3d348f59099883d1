// Version catalogs and the subnet map (JSON objects of strings): decoding never crashes, agrees
// with an independent document parser wherever that one judges the text, yields valid UTF-8,
// decodes its own re-encoding to the same map, and FromEnv applies the catalog and subnet rules.

#include <cstdlib>

#include "fuzz/fuzz_check.h"
#include "fuzz/map_oracle.h"
#include "internal/config/config.h"
#include "internal/config/json_maps.h"

namespace {

using Map = std::map<std::string, std::string>;

Map builtin_s3;

void CheckReencoding(const Map& m, const std::string& what) {
  for (const auto& [k, v] : m) {
    FUZZ_CHECK(fuzz::ValidUtf8(k) && fuzz::ValidUtf8(v), what);
  }
  const nlohmann::json doc(m);
  for (const bool ascii : {false, true}) {
    const std::string text = doc.dump(-1, ' ', ascii);
    const auto again = config::detail::decodeStringMap(text);
    FUZZ_CHECK(again.has_value() && *again == m, what + " re-encoded as " + fuzz::Show(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("VANTREL_S3_VERSIONS");
  builtin_s3 = config::FromEnv().S3Versions;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto decoded = config::detail::decodeStringMap(text);
  const auto oracle = fuzz::OracleMap<std::string>(text, fuzz::TakeString);
  if (oracle.judged) FUZZ_CHECK(decoded == oracle.map, fuzz::Show(text));
  if (decoded) CheckReencoding(*decoded, fuzz::Show(text));

  // Through the environment: a catalog replaces the built-in one only when it decodes to at least
  // one member; the subnet map has no built-in value and keeps an empty object.
  const std::string env = fuzz::EnvText(text);
  setenv("VANTREL_S3_VERSIONS", env.c_str(), 1);
  setenv("VANTREL_VM_NODE_SUBNETS", env.c_str(), 1);
  const config::Config cfg = config::FromEnv();
  const auto from_env = env.empty() ? std::nullopt : config::detail::decodeStringMap(env);
  FUZZ_CHECK(cfg.S3Versions == (from_env && !from_env->empty() ? *from_env : builtin_s3), fuzz::Show(env));
  FUZZ_CHECK(cfg.VMNodeSubnets == from_env.value_or(Map{}), fuzz::Show(env));
  return 0;
}
