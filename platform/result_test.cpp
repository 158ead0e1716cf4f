/*
 * Checks that the VELKIN_TRY macros hand values on and return errors early with their code. Small
 * functions each put one macro form around a helper that succeeds or fails on demand, and one
 * table compares their results with the expected ones.
 */
#include "platform/result.h"

#include <memory>

#include <gtest/gtest.h>

namespace velkin {
namespace {

// The 20 shows up as 40 in the table when a caller doubles it or adds two of them.
Result<int> number(bool ok) {
    if (!ok) return fail("no number", ErrorCode::notFound);
    return 20;
}

Result<void> step(bool ok) {
    if (!ok) return fail("step refused", ErrorCode::timeout);
    return {};
}

Result<int> doubled(bool ok) {
    VELKIN_TRY(value, number(ok));
    return value * 2;
}

Result<int> doubledWithContext(bool ok) {
    VELKIN_TRY_PREFIX(value, number(ok), "reading the number");
    return value * 2;
}

Result<int> afterSteps(bool first, bool second) {
    VELKIN_TRY_VOID(step(first));
    VELKIN_TRY_VOID_PREFIX(step(second), "second step");
    return 1;
}

// Two TRYs in one function each declare their own name.
Result<int> sum(bool first, bool second) {
    // The macro names its hidden result after the line it stands on, so the two must stay on
    // separate lines.
    VELKIN_TRY(a, number(first));
    VELKIN_TRY(b, number(second));
    return a + b;
}

// A unique_ptr can't be copied, so unboxed() compiles only while the macro moves the value out.
Result<std::unique_ptr<int>> boxed() { return std::make_unique<int>(7); }

Result<int> unboxed() {
    VELKIN_TRY(box, boxed());
    return *box;
}

TEST(Try, PassesValuesOnAndReturnsErrorsWithTheirCode) {
    struct Case {
        const char* name;
        Result<int> got;
        Result<int> want;
    };
    const Case cases[] = {
        {"value declared", doubled(true), 40},
        {"error returned unchanged", doubled(false), fail("no number", ErrorCode::notFound)},
        {"prefix on success changes nothing", doubledWithContext(true), 40},
        {"prefix puts context in front", doubledWithContext(false),
         fail("reading the number: no number", ErrorCode::notFound)},
        {"void steps pass", afterSteps(true, true), 1},
        {"void step error", afterSteps(false, true), fail("step refused", ErrorCode::timeout)},
        {"void step error with context", afterSteps(true, false),
         fail("second step: step refused", ErrorCode::timeout)},
        {"first of two fails", sum(false, true), fail("no number", ErrorCode::notFound)},
        {"both of two pass", sum(true, true), 40},
        {"move-only value", unboxed(), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be an ASSERT: the branches below read the value or the error of both sides, which
        // must be in the same state.
        ASSERT_EQ(c.got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*c.got, *c.want);
        } else {
            EXPECT_EQ(c.got.error().message(), c.want.error().message());
            EXPECT_EQ(c.got.error().code(), c.want.error().code());
        }
    }
}

}  // namespace
}  // namespace velkin
