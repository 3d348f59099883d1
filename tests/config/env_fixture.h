// A test fixture that starts each test with none of the settings variables set and puts the
// process environment back as it was afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "internal/config/config.h"

namespace config_test {

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& s : config::kSettings) {
      const std::string name(s.variable);
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name.c_str());
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void Set(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0) << name;
  }
  static void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

  // nullopt unsets the variable.
  static void Apply(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      if (value) {
        Set(name, *value);
      } else {
        Unset(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace config_test
