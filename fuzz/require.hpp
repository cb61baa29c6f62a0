#pragma once
// A property a fuzz target checks on the library's answers. A violation prints what was expected
// and the input's debug text, then aborts so that libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrand::fuzz {

[[noreturn]] inline void violated(const char* property, const std::string& context) {
  std::fprintf(stderr, "property violated: %s\n%s\n", property, context.c_str());
  std::abort();
}

}  // namespace ostrand::fuzz

// REQUIRE(condition, context): `context` is only evaluated when the condition fails.
#define REQUIRE(condition, context)                                     \
  do {                                                                  \
    if (!(condition)) ::ostrand::fuzz::violated(#condition, (context)); \
  } while (false)
