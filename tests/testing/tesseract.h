// tesseract as the independent reader of what a window shows.
#pragma once
#include <string>
#include <vector>

#include "testing/process.h"

namespace tessmark::testing {

// The text tesseract reads in the PNG at `path`. One thread: its OpenMP threads spin while they
// wait, and beside other busy tests one reading took two minutes of CPU instead of half a second.
inline std::string tesseract_text(const std::string& path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"/usr/bin/tesseract", path, "stdout"};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_process(argv, "", {"OMP_THREAD_LIMIT=1"}).out;
}

}  // namespace tessmark::testing
