// platform/child_process.h: a child program joined to us by pipes on its standard
// input and output (standard error goes to the null device), started without a shell.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/unique_fd.h"

namespace tessmark::platform {

struct PipedChildSpec {
  std::string program;  // full path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
};

enum class PipeRead : unsigned char { kData, kEnd, kTimeout };

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // kills and reaps a child still running
  virtual int pid() const = 0;
  // Writes all of `bytes`; false once the child's input is gone.
  virtual bool write_all(std::string_view bytes) = 0;
  // Reads what is there, waiting until `deadline`; kEnd on end of output or a read error.
  virtual PipeRead read_some(std::string& out, std::size_t max, std::chrono::steady_clock::time_point deadline) = 0;
  virtual void close_input() = 0;
  // Not yet exited (never blocks).
  virtual bool running() = 0;
  virtual void kill_and_wait() = 0;
};

std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_piped(const PipedChildSpec& spec);

}  // namespace tessmark::platform
