#include <QApplication>

#include <gtest/gtest.h>

// Every test binary gets a QApplication (on the offscreen platform unless the test's environment
// names another), so timers, sockets and widgets work as in the program.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Objects a test's last turn of the loop let go of (deleteLater) are deleted here, not left to the
    // leak checker.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
