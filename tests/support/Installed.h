// Tests that need something from outside the project (UEFIExtract, QEMU,
// Chromium, djpeg, cjpeg, the OVMF images): where it is missing, a test on a
// developer's machine is skipped with the Debian package to install, and a
// run in CI (the environment variable CI set) fails instead, so that CI
// never passes with checks left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace fwtest {

inline bool RunningInCi() { return std::getenv("CI") != nullptr; }

}  // namespace fwtest

// Use in a test body or SetUp() as a statement: returns from it unless Found
// holds. What names the program or file, Package the Debian package that
// brings it.
#define FW_REQUIRE_INSTALLED(Found, What, Package)                                          \
  switch (0)                                                                                \
  case 0:                                                                                   \
  default:                                                                                  \
    if (Found) {                                                                            \
    } else if (::fwtest::RunningInCi())                                                     \
      FAIL() << (What) << " is missing (install the Debian package " << (Package) << ")"; \
    else                                                                                    \
      GTEST_SKIP() << (What) << " is missing (Debian package " << (Package) << "), check skipped"
