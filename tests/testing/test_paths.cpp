#include "testing/test_paths.h"

namespace tessmark::testing {

std::string compiled_build_dir() { return TESSMARK_TEST_BUILD_DIR; }
std::string compiled_source_dir() { return TESSMARK_TEST_SOURCE_DIR; }

}  // namespace tessmark::testing
