// Runs a program with stdin text and a given HOME, capturing stdout, stderr and the exit code.
#pragma once
#include <string>
#include <vector>

namespace tessmark::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out, err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env_overrides);

}  // namespace tessmark::testing
