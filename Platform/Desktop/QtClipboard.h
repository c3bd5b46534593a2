#pragma once

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Scheduler.h"

#include <QAbstractNativeEventFilter>
#include <QPointer>

#include <memory>
#include <vector>

namespace velmora::desktop {

class X11SelectionReader;

// The clipboard through Qt's own clipboard (so it also works where Qt does not run on X11); on X11 the
// content of another application is read on a connection of our own (X11SelectionReader), with the
// server's current time. On X11 it also watches the SelectionRequest events that reach Qt's clipboard
// owner window, which tells when a pasting application has fetched our content; elsewhere a wait for
// that request answers false at once.
class QtClipboard final : public Clipboard, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // The longest wait for another application's answer to one clipboard request.
    static constexpr std::chrono::milliseconds kReadTimeout { 2000 };

    explicit QtClipboard(Scheduler& scheduler);
    ~QtClipboard() override;

    std::optional<QString> text() override;
    void setText(const QString& text) override;
    ClipboardSnapshot snapshot() override;
    void restore(const ClipboardSnapshot& snapshot) override;
    void awaitRequest(std::chrono::milliseconds timeout, QObject* context, std::function<void(bool)> done,
        std::optional<qint64> fromPid = std::nullopt) override;

private:
    struct Waiter {
        std::optional<qint64> fromPid;
        Scheduler::TimerId timer = 0;
        QPointer<QObject> context;
        bool guarded = false;
        std::function<void(bool)> done;
    };
    // On X11 another application's clipboard is read on a connection of our own; none when we own it.
    X11SelectionReader* otherOwnersReader();
    void stampWithTheServersTime();
    // The window Qt holds the clipboard with, once a write of ours showed it.
    static unsigned long& qtOwnerWindow();
    void noteOwnerWindow();
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void wrote();
    void requested(qint64 pid);
    void resolve(const std::shared_ptr<Waiter>& waiter, bool requested);
    void resolveAll(bool requested);

    Scheduler& m_scheduler;
    std::unique_ptr<X11SelectionReader> m_reader;
    void* m_display = nullptr; // Qt's own Xlib display on X11, else null
    unsigned long m_clipboardAtom = 0;
    unsigned long m_pseudoTargets[4] = {};
    bool m_writing = false;
    bool m_ownsContent = false;
    std::vector<qint64> m_requestPids; // processes that fetched our latest write (-1: unknown)
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace velmora::desktop
