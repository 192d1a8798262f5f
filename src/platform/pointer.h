// platform/pointer.h: synthetic pointer input, as automatic scrolling needs it.
#pragma once
#include <cstdint>
#include <memory>
#include <utility>

#include "support/result.h"

namespace tessmark::platform {

class Pointer {
 public:
  virtual ~Pointer() = default;
  // Moves the pointer to (x, y) in virtual-screen pixels and turns the wheel down by
  // `notches` clicks, as a user's mouse would; the window under the point receives them.
  virtual Result<void> wheel_down(std::int32_t x, std::int32_t y, std::uint32_t notches) = 0;
  // Where the pointer is, in virtual-screen pixels.
  virtual Result<std::pair<std::int32_t, std::int32_t>> position() {
    return fail(ErrorCode::kUnsupported, "pointer position unsupported");
  }
};

// The display server's pointer; an unreachable server answers kUnsupported.
std::shared_ptr<Pointer> system_pointer();

}  // namespace tessmark::platform
