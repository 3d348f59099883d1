#include "internal/config/defaults.h"

#include <string_view>

#include "internal/config/config.h"

namespace config {
namespace {

// A full image reference: the registry host comes first, since RegistryRef drops the first path
// element as the host.
std::string imageRef(std::string_view host, std::string_view path) {
  std::string ref(host);
  ref += '/';
  ref += path;
  return ref;
}

}  // namespace

std::map<std::string, std::string> BuiltinDBVersions() {
  return {
      {"18", imageRef(kDockerHubHost, "library/postgres:18")},
      {"17", imageRef(kDockerHubHost, "library/postgres:17")},
      {"16", imageRef(kDockerHubHost, "library/postgres:16")},
  };
}

std::map<std::string, std::string> BuiltinCacheVersions() {
  return {{"8", imageRef(kDockerHubHost, "valkey/valkey:8")}};
}

std::map<std::string, std::string> BuiltinSecretsVersions() {
  return {{"2", imageRef(kGitHubRegistryHost,
                         "openbao/openbao@sha256:5b2486ab0fb90bbc788cc345b0a08616dfb375873ee8be5df3a2fd4d378a67e0")}};
}

std::map<std::string, std::string> BuiltinS3Versions() {
  return {{"2.3", imageRef(kDockerHubHost, "dxflrs/garage:v2.3.0")}};
}

std::map<std::string, std::int64_t> BuiltinS3Retention() {
  return {{"db", 30}, {"cache", 14}, {"pitr", 7}, {"cp", 30}};
}

}  // namespace config
