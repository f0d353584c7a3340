// DOT identifiers for names that only C++ callers can make (Python names are valid UTF-8);
// the written forms and the round trip through Graphviz are tested from Python.
#include <gtest/gtest.h>

#include <string>

#include "graph_exchange.hpp"

namespace velmora {
namespace {

std::string dot_id(std::string_view name) {
  std::string out;
  append_dot_id(out, name);
  return out;
}

TEST(DotId, LongNameWithoutCharacterBoundariesIsCutAnyway) {
  // Continuation bytes only: no UTF-8 boundary to cut at, so the parts are cut at 4096 bytes.
  const std::string name(20000, '\x80');
  const std::string part = '"' + std::string(4096, '\x80') + "\" + ";
  EXPECT_EQ(dot_id(name), part + part + part + part + '"' + std::string(3616, '\x80') + '"');
}

}  // namespace
}  // namespace velmora
