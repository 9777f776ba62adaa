/*
 * Checks that the program's own path comes back absolute, ends in the test binary's name, and
 * agrees between its UTF-8 and UTF-16 forms.
 */
#include "platform/win32/module.h"

#include <gtest/gtest.h>

#include "platform/win32/text.h"

namespace {

TEST(ModuleFileName, IsTheFullPathOfThisTestProgram) {
    const std::string path = GetModuleFileNameUtf8();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_platform_win32");
    EXPECT_EQ(GetModuleFileName(), Utf8ToUtf16(path));
}

}  // namespace
