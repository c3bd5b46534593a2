/*
 * Installs a fake desktop as the shared one for the length of each test and records what the code
 * under test does: window openings and posted notifications, both stamped with the virtual clock.
 * Tests drive the fake through the accessors, which all go through the pointer set in SetUp, then
 * read the recorded vectors after a turn of the event loop.
 */
#pragma once

#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// A scripted desktop installed as the shared one, a temporary home, a main-window opener that counts,
// and a recorder of the notifications the system-wide features post.
class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto desktop = std::make_unique<desktop::FakeDesktop>();
        // The raw pointer is taken before the move hands over ownership, so it must not be used
        // once TearDown has replaced the shared desktop.
        fake = desktop.get();
        desktop::Desktop::setShared(std::move(desktop));
        mainwindow::WindowBridge::shared().openMainWindow = [this] {
            ++windowOpens;
            windowOpenedAt.push_back(clock().now());
        };
        for (const char* name : { "QuickChatSelectedText", "QuickChatSendSelectedText",
                 "TypingInPlaceMirrorStart", "TypingInPlaceMirrorDelta", "TypingInPlaceMirrorEnd" }) {
            const QString n = QString::fromLatin1(name);
            foundation::NotificationCenter::defaultCenter().addObserver(
                n, &observerContext, [this, n](const QVariantMap& info) {
                    // Both vectors grow together, so one index describes one notification until a
                    // test clears either of them.
                    posted.push_back({ n, info });
                    postedAt.push_back(clock().now());
                });
        }
    }

    void TearDown() override
    {
        // The opener captures this fixture and the bridge outlives it, so it is removed here.
        mainwindow::WindowBridge::shared().openMainWindow = nullptr;
        desktop::Desktop::setShared(nullptr);
    }

    desktop::FakeScheduler& clock() const { return fake->clock(); }
    desktop::FakeTargetApp& target() const { return fake->target(); }
    desktop::FakeClipboard& clipboard() const { return fake->fakeClipboard(); }

    // Notifications are delivered through the event loop.
    void deliver() { QCoreApplication::processEvents(); }

    // Delivers pending notifications first, then lists names in order of arrival with repeats
    // kept.
    QStringList postedNames()
    {
        deliver();
        QStringList names;
        for (const auto& [name, info] : posted)
            names << name;
        return names;
    }

    static desktop::ClipboardSnapshot imageAndText()
    {
        return desktop::ClipboardSnapshot { { { QStringLiteral("image/png"), QByteArray("\x89PNG-bytes") },
            { QStringLiteral("text/plain"), QByteArray("earlier text") } } };
    }

    TempHome home;
    desktop::FakeDesktop* fake = nullptr;
    QObject observerContext;
    int windowOpens = 0;
    std::vector<std::chrono::milliseconds> windowOpenedAt;
    std::vector<std::pair<QString, QVariantMap>> posted;
    std::vector<std::chrono::milliseconds> postedAt;
};

} // namespace velmora::test
