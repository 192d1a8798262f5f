// The LAN tests' helpers live in tessmark::lan_sync::testing, which hides the shared test
// helpers (tessmark::testing) from code inside lan_sync that writes testing::. The namespace
// reaches them too, so testing::TempDir names the same class whichever helpers a file (or a
// batch of files compiled together) has included.
#pragma once

namespace tessmark::testing {}

namespace tessmark::lan_sync::testing {
using namespace tessmark::testing;
}  // namespace tessmark::lan_sync::testing
