// Seeds (or finds cached) the scale benchmark stores and prints each one's home and size on
// disk: `record_scale_seed 100000 1000000`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "records/scale_store.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::int64_t n = std::atoll(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr, "usage: record_scale_seed COUNT...\n");
      return 2;
    }
    const std::string home = tessmark::bench_store::cached_scale_store(n);
    const auto bytes = std::filesystem::file_size(tessmark::bench_store::scale_store_database(n));
    std::printf("%lld records: %s, %.1f MiB\n", static_cast<long long>(n), home.c_str(), bytes / 1048576.0);
  }
  return 0;
}
