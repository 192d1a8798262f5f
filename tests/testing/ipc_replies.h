// Reading a harness reply in a test: its answer, or its error text, each checked to be there.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace tessmark::testing {

inline Json ok(const Json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply.dump();
  return reply.value("ok", Json());
}

inline std::string err_text(const Json& reply) {
  const bool text = reply.contains("err") && reply["err"].is_string();
  EXPECT_TRUE(text) << reply.dump();
  return text ? reply["err"].get<std::string>() : "";
}

}  // namespace tessmark::testing
