/*
 * Checks the context thread helpers: run_on_thread runs its body on another thread named
 * "tolmi-context" whose stack is at least CONTEXT_THREAD_STACK and less than 1 MiB above it,
 * build_on_context_thread hands a built value back to the caller, and a failed build or a failed
 * thread creation ends the process with status 101 and the expected stderr text. The death tests
 * use the threadsafe style, which re-runs the test binary for the child instead of forking a
 * process that may already hold threads.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <memory>

namespace tolmi::shell {
namespace {

TEST(ContextThread, RunsTheBodyOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  char name[16] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto run = run_on_thread(CONTEXT_THREAD_NAME, CONTEXT_THREAD_STACK, [&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    // An ASSERT inside the lambda returns only from the lambda, leaving other_thread and name as
    // they were set.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(other_thread);
  EXPECT_STREQ(name, "tolmi-context");
  EXPECT_EQ(CONTEXT_THREAD_STACK, 8388608u);
  EXPECT_GE(stack_size, CONTEXT_THREAD_STACK);
  // 8388608 is 8 × 1024 × 1024; the stack may be rounded up, so up to 1 MiB more is accepted.
  EXPECT_LT(stack_size, CONTEXT_THREAD_STACK + 1024 * 1024);
}

TEST(ContextThread, HandsTheBuiltValueBack) {
  auto value = build_on_context_thread<std::unique_ptr<int>>(
      []() -> std::expected<std::unique_ptr<int>, std::string> {
        return std::make_unique<int>(7);
      });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
}

TEST(ContextThreadDeathTest, AFailedBuildWritesBothLinesAndExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_context_thread<int>([]() -> std::expected<int, std::string> {
                return std::unexpected(std::string("version: unexpected character"));
              }),
              ::testing::ExitedWithCode(101),
              "^version: unexpected character\nTOLMI Dervinta: failed to create the generated "
              "application context\n$");
}

TEST(ContextThreadDeathTest, AThreadThatCannotBeCreatedExits101WithTheOsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No system can map a stack of nearly the whole address space.
  const std::size_t impossible = (SIZE_MAX / 2) & ~std::size_t{0xFFFF};
  EXPECT_EXIT(build_on_context_thread<int>([]() -> std::expected<int, std::string> { return 1; },
                                           impossible),
              ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: [A-Za-z ]+ \\(os error [0-9]+\\)\n$");
}

}  // namespace
}  // namespace tolmi::shell
