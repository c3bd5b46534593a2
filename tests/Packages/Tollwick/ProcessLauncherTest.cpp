/*
 * Runs small shell commands through launchAsync and checks the outputs, the errors and the printed
 * command line.
 */
#include "Packages/Tollwick/ProcessLauncher.h"
#include "tests/support/AwaitTask.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tollwick;

// Both channels must be drained while the tool runs: if one were left unread, its pipe would fill
// and the tool would block forever.
TEST(ProcessLauncher, AChattyToolCompletesWithBothOutputs)
{
    // Far more than a pipe holds, on both channels, before the tool ends.
    const auto output = test::awaitTask(
        launchAsync({ "/bin/sh", { "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2" }, {} }));
    EXPECT_EQ(output.standardOutput.size(), 3000000);
    EXPECT_EQ(output.standardError.size(), 2000000);
}

TEST(ProcessLauncher, AFailingToolCarriesItsOutputsAndCommandLine)
{
    try {
        test::awaitTask(launchAsync({ "/bin/sh", { "-c", "printf x; printf y >&2; exit 1" }, {} }));
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_EQ(e.kind(), ProcessError::Kind::execution);
        EXPECT_EQ(e.standardOutput(), "x");
        EXPECT_EQ(e.standardError(), "y");
        EXPECT_EQ(
            e.errorDescription(), "Failed executing: `/bin/sh -c \"printf x; printf y >&2; exit 1\"` (1).");
    }
    try {
        // Octal 377 is the byte 0xFF, which never occurs in UTF-8. Standard error is merely empty,
        // so it must not be null.
        test::awaitTask(launchAsync({ "/bin/sh", { "-c", "printf '\\377'; exit 2" }, {} }));
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_TRUE(e.standardOutput().isNull()) << "not UTF-8: absent, not empty";
        EXPECT_FALSE(e.standardError().isNull());
    }
    // A program that cannot be started must raise the same error type as one that fails.
    EXPECT_THROW(test::awaitTask(launchAsync({ "/nonexistent/tool", {}, {} })), ProcessError);
}

TEST(ProcessLauncher, DescribesTheCommandLineWithSimpleQuoting)
{
    // Quotes appear around an argument with a space and around an empty one, which would otherwise
    // vanish; plain words stay bare.
    EXPECT_EQ((ProcessSpec { "/usr/bin/tar", { "xf", "/tmp/a b.tar", "" }, {} }.description()),
        "/usr/bin/tar xf \"/tmp/a b.tar\" \"\"");
    EXPECT_EQ((ProcessSpec { {}, { "a" }, {} }.description()), "$0 a");
}
