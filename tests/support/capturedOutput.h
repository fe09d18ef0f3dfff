// Standard output of a piece of code, for tests that check what the tool prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Standard output of `body`, which may print with printf and std::cout alike.
template <typename F> std::string capturedOutput(F&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

} // namespace testsupport
