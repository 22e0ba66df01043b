// The shared failing operator new that this program links: unarmed, it hands every
// allocation on to the operators it replaced, so AddressSanitizer still checks that
// allocations and releases pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "tools/testing/failing_new.h"

// <new> declares the sized delete only where the compiler has sized deallocation on, which
// clang leaves off by default; the runtime defines it either way.
void operator delete(void* block, std::size_t size) noexcept;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Out of line, so the compiler cannot see the mismatches they are made to be.
[[gnu::noinline]] void FreeArrayWithFree() {
  char* volatile block = new char[16];
  std::free(block);
}

// The sized delete reaches the runtime with its size, which it checks against the block's.
[[gnu::noinline]] void DeleteWithWrongSize() {
  void* volatile block = ::operator new(16);
  ::operator delete(block, 8);
}

TEST(FailingNewDeathTest, SanitizerStillSeesNewAndDeleteAsItsOwn) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only AddressSanitizer checks how a block is released";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FreeArrayWithFree(), "alloc-dealloc-mismatch");
  EXPECT_DEATH(DeleteWithWrongSize(), "new-delete-type-mismatch");
}

// Out of line, so an optimised build keeps the allocation it could otherwise leave out.
[[gnu::noinline]] void AllocateArray() {
  char* volatile block = new char[8];
  delete[] block;
}

TEST(FailingNewTest, FailsTheArmedAllocationOnly) {
  Testing::NewFailure second(Testing::kArrayNew, 2);
  AllocateArray();
  EXPECT_THROW(AllocateArray(), std::bad_alloc);
  AllocateArray();
  EXPECT_TRUE(second.Failed());
  EXPECT_EQ(second.Seen(), 3);
}

}  // namespace
