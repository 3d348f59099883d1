// The built-in version catalogs and retention map that the settings start from when the
// environment gives none. Pure functions returning fresh copies; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace config {

std::map<std::string, std::string> BuiltinDBVersions();       // PostgreSQL 18, 17, 16
std::map<std::string, std::string> BuiltinCacheVersions();    // Valkey 8
std::map<std::string, std::string> BuiltinSecretsVersions();  // OpenBao 2, pinned by digest
std::map<std::string, std::string> BuiltinS3Versions();       // Garage 2.3
std::map<std::string, std::int64_t> BuiltinS3Retention();     // days per backup kind

}  // namespace config
