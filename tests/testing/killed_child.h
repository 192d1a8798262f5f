// Crash tests: a forked child signals once its work has begun, is killed with SIGKILL a
// given time later, and the parent learns how it ended.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tessmark::testing {

// Waits for one byte on `ready` (closing both ends of the pipe on this side), sleeps
// `delay`, kills the child and reaps it. Empty when SIGKILL ended it; otherwise what did.
inline std::string kill_child_after_ready(pid_t pid, int ready[2], std::chrono::microseconds delay) {
  ::close(ready[1]);
  char byte = 0;
  bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started) std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (!started) return "the child never started";
  if (!WIFSIGNALED(status)) return "child ended with " + std::to_string(WEXITSTATUS(status));
  return {};
}

}  // namespace tessmark::testing
