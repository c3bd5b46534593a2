/*
 * Captures Qt log output to check the line format and the on/off switch of the logger. Two classes
 * named TollwickLog, in different namespaces, keep separate switches.
 */
#include "Packages/TollwickLog/TollwickLog.h"
#include "Packages/Tollwick/UpdaterLog.h"

#include <gtest/gtest.h>

namespace {
// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
QStringList g_lines;
void capture(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QByteArray(context.category) == "com.quenrith.tollwick.main")
        g_lines << message;
}
} // namespace

TEST(TollwickLog, WritesFileOperationAndBlankLedValuesOnlyWhileOn)
{
    const auto previous = qInstallMessageHandler(capture);
    g_lines.clear();
    velmora::tollwick::TollwickLog::log({ "notice:", "5" }, "/src/Tollwick.cpp", "check()");
    EXPECT_TRUE(g_lines.isEmpty()) << "off until switched on";
    velmora::tollwick::TollwickLog::setEnabled(true);
    velmora::tollwick::TollwickLog::log({ "notice:", "5" }, "/src/Tollwick.cpp", "check()");
    // Directory and extension are dropped from the path. One blank follows the colon and each
    // value brings its own, hence two before "notice:".
    EXPECT_EQ(g_lines, QStringList { "Tollwick.check():  notice: 5" });
    velmora::tollwick::TollwickLog::setEnabled(false);
    EXPECT_EQ(velmora::tollwicklog::TollwickLog::baseName("a/NSURLSession+Coroutine.swift"),
        "NSURLSession+Coroutine");
    velmora::tollwicklog::TollwickLog::log({ "x" }, "f.cpp", "g");
    EXPECT_EQ(g_lines.size(), 1) << "the separate module stays off";
    qInstallMessageHandler(previous);
}
