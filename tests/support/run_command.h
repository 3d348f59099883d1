// Runs a program as a child process with exactly the environment given, and collects its standard
// output, standard error and exit status. A child that outlives its time limit is killed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct CommandResult {
  int exit_status = -1;  // -1 when the child was killed or did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testing_support
