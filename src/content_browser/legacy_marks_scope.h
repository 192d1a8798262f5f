// While alive, the group reads on this thread take the legacy group marks from the store's
// copy (the reads are handed only a connection). Open around one read transaction of `store`.
#pragma once

#include "content_browser/content_browser.h"

namespace tessmark::content_browser {

class LegacyMarksFromCopy {
 public:
  explicit LegacyMarksFromCopy(StorageState& store);
  ~LegacyMarksFromCopy();
  LegacyMarksFromCopy(const LegacyMarksFromCopy&) = delete;
  LegacyMarksFromCopy& operator=(const LegacyMarksFromCopy&) = delete;

 private:
  StorageState* previous_;
};

}  // namespace tessmark::content_browser
