/*
 * Checks the shared notification center: an observer gets the posts of the name it registered for
 * until its context object is gone, and posts made on a worker thread reach it on the main thread
 * in order.
 */
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

using velmora::foundation::NotificationCenter;
namespace Notifications = velmora::foundation::Notifications;

TEST(NotificationCenter, ObserversSeeOnlyTheirNameAndStopWithTheirContext)
{
    auto& center = NotificationCenter::defaultCenter();
    QVariantList deltas;
    auto* context = new QObject;
    center.addObserver(Notifications::TypingInPlaceMirrorDelta, context,
        [&](const QVariantMap& info) { deltas.append(info.value(Notifications::Keys::Delta)); });
    // A post under another name. If names were not told apart, its map without a Delta entry would
    // append an invalid QVariant and the final comparison would fail.
    center.post(
        Notifications::TypingInPlaceMirrorStart, { { Notifications::Keys::ConvId, QStringLiteral("A") } });
    center.post(
        Notifications::TypingInPlaceMirrorDelta, { { Notifications::Keys::Delta, QStringLiteral("he") } });
    delete context;
    center.post(
        Notifications::TypingInPlaceMirrorDelta, { { Notifications::Keys::Delta, QStringLiteral("llo") } });
    EXPECT_EQ(deltas, QVariantList { QStringLiteral("he") });
}

TEST(NotificationCenter, PostsFromAWorkerArriveOnTheMainThreadInOrder)
{
    auto& center = NotificationCenter::defaultCenter();
    QObject context;
    QStringList seen;
    bool onMain = true;
    center.addObserver(QStringLiteral("test.order"), &context, [&](const QVariantMap& info) {
        onMain = onMain && QThread::currentThread() == qApp->thread();
        seen.append(info.value(QStringLiteral("n")).toString());
    });
    QThread* worker = QThread::create([&] {
        for (int i = 0; i < 5; ++i)
            center.post(QStringLiteral("test.order"), { { QStringLiteral("n"), QString::number(i) } });
    });
    worker->start();
    worker->wait();
    delete worker;
    // The main thread was blocked in wait() until now, so deliveries queued for it run here;
    // without this call seen could still be empty.
    QCoreApplication::processEvents();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen, (QStringList { "0", "1", "2", "3", "4" }));
}
