#pragma once

#include <QObject>
#include <QString>

#include <chrono>

namespace velmora::app {

// What a later start of the program (a launcher clicked again, a sign-in's return) tells whoever started
// it while it hands itself over to the running instance. Nothing while that goes as it should, which takes
// moments; that the running program is busy and waited for, once it is; how long it was waited for, once
// it did not answer; why this start cannot go on, once it cannot tell whether the program runs. Started from
// a launcher, nobody reads standard error: LaterStartWindow shows this.
class LaterStartNotice final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
public:
    enum class State {
        Quiet, // nothing to say: still handing over, handed over, or this start is the instance now
        Waiting, // the running program is busy, and this start waits for it
        NoAnswer, // the running program did not answer: this start ends without it
        CannotStart, // whether another start runs cannot be told (its lock file cannot be used): this start
                     // ends
    };

    using QObject::QObject;

    State state() const { return m_state; }
    QString text() const;
    QString buttonText() const;
    // The person stopped the wait (the window's button or its close while it waited).
    bool stoppedWaiting() const { return m_stoppedWaiting; }

    // The running program works and has not answered yet: it is waited for.
    void instanceBusy();
    // The hand-over went through, or this start became the instance (the running one ended): nothing to say.
    void settled();
    // The running program did not answer within `waited`, said in the whole seconds that passed (one at
    // least): rounded up, it would claim a wait longer than the real one. With what to do next: this
    // start's arguments are not handled later, so the person starts the program again.
    void noAnswer(std::chrono::milliseconds waited);

    // Whether the program runs already cannot be told, for `why` (in the user's language): this start
    // ends, since it could become a second instance. With what to do next.
    void cannotStart(const QString& why);

    // The window's one button, or its close: while waiting, stop waiting; after, the notice is read.
    void answer();

Q_SIGNALS:
    void changed();
    void stopWaitingRequested();
    void dismissed();

private:
    void moveTo(State state);

    State m_state = State::Quiet;
    qint64 m_seconds = 0;
    QString m_why;
    bool m_stoppedWaiting = false;
};

} // namespace velmora::app
