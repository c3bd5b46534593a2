// A job the program's end leaves (a read of the store, which may take seconds) ends just as the
// application object goes: it is let go of as the application object's routines run, after this
// program's own, and its result is sent where the main thread would take it. Whatever reached the main
// thread is then delivered by hand, still inside the application object's end; the probe prints
// "continued as the application went" should the job's continuation have been posted to it, else
// "nothing posted as the application went".
#include "Platform/Foundation/Worker.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>

using namespace velmora;

namespace {
std::atomic<bool> g_release { false };
std::atomic<bool> g_began { false };
bool g_continued = false;

void whileTheApplicationGoes()
{
    g_release = true;
    // The job has ended and sent its result.
    foundation::waitForWorkersForTesting();
    QCoreApplication::sendPostedEvents();
    std::printf(
        g_continued ? "continued as the application went\n" : "nothing posted as the application went\n");
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    // Before the application object is made: run after the routines it adds itself.
    qAddPostRoutine(whileTheApplicationGoes);
    auto* app = new QCoreApplication(argc, argv);
    foundation::runOnWorker(
        foundation::Worker::General, nullptr,
        [] {
            g_began = true;
            while (!g_release)
                QThread::msleep(1);
        },
        [](const foundation::Outcome<void>&) { g_continued = true; }, foundation::AtProgramEnd::Leave);
    while (!g_began)
        QThread::msleep(1);
    delete app;
    return 0;
}
