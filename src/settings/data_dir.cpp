#include "settings/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tessmark::settings {

std::string profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string resolve_data_dir() {
  std::string home = profile_dir();
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/.pix_hub";
}

}  // namespace tessmark::settings
