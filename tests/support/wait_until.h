#pragma once

// Waiting on the event loop inside GoogleTest tests. Qt Test's QTRY_* macros
// record nothing with GoogleTest and return from the test on a timeout, so a
// test using them passes whatever happens; these report through GoogleTest:
//   EXPECT_TRUE(wait_until([&] { return done; }));
//   EXPECT_TRUE(wait_for_value([&] { return label->text(); }, QString("…")));

#include <gtest/gtest.h>
#include <QTest>

#include "support/qt_printers.h"

namespace ovu::testing {

constexpr int DEFAULT_WAIT_MS = 5000;

// Runs the event loop until `holds()` is true, for at most `ms`.
template <typename Pred>
::testing::AssertionResult wait_until(Pred holds, int ms = DEFAULT_WAIT_MS) {
  if (QTest::qWaitFor(holds, ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "still false after " << ms << " ms";
}

// Runs the event loop until `get()` equals `want`, for at most `ms`; on a
// timeout the message shows the last value seen.
template <typename Get, typename T>
::testing::AssertionResult wait_for_value(Get get, const T& want, int ms = DEFAULT_WAIT_MS) {
  auto last = get();
  if (QTest::qWaitFor(
          [&] {
            last = get();
            return last == want;
          },
          ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "after " << ms << " ms the value is " << ::testing::PrintToString(last) << ", expected "
         << ::testing::PrintToString(want);
}

}  // namespace ovu::testing
