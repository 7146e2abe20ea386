// The entry of every web-view application test executable: the tests run on a display of
// their own (Xvfb with openbox), started once for the executable.
#include <gtest/gtest.h>

#include "app_harness.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tolmi::platform::webview::testing::install_display_environment();
  return RUN_ALL_TESTS();
}
