/*
 * Sets the calling thread's name through pthreads, cut to fit.
 */
#include "support/thread_name.h"

#include <pthread.h>

#include <string>

namespace tessmark {
void set_thread_name(std::string_view name) {
  // Linux allows 16 bytes with the terminating NUL and refuses longer names.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}
}  // namespace tessmark
