// Where the tests find the build, the source tree and the independent LAN peer. Read at run time
// from the list the build writes at its top (test_paths.txt, found above the running executable),
// so no object holds a checkout's path and a compiler cache serves every checkout in any folder.
#pragma once

#include <string>

namespace tessmark::testing {

std::string configured_build_dir();
std::string configured_source_dir();
std::string configured_lan_peer_dir();

}  // namespace tessmark::testing
