// Seeds the store of a home directory with n mixed records (plain SQL), for the browser
// benchmark of the combined content list: content_list_seed HOME N.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "mixed_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: content_list_seed HOME N\n");
    return 2;
  }
  try {
    tessmark::bench_store::seed_mixed_records(argv[1], std::atoll(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seeding failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
