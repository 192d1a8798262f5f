// Where the tests find the build and the source tree. The paths are compiled into one small
// library (test_paths.cpp), so test objects carry no checkout's path and a compiler cache
// serves every checkout.
#pragma once

#include <string>

namespace tessmark::testing {

std::string compiled_build_dir();
std::string compiled_source_dir();

}  // namespace tessmark::testing
