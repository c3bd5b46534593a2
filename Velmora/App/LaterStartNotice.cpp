/*
 * Keeps what a later start has to say as one state, from which text and buttonText are worked out
 * at each read. The hand-over reports its progress through instanceBusy, settled, noAnswer and
 * cannotStart, and the person replies through answer. All of these change the state through
 * moveTo, which tells listeners by changed().
 */
#include "Velmora/App/LaterStartNotice.h"

#include "Platform/Foundation/Localizer.h"

#include <algorithm>

namespace velmora::app {

using foundation::L;
using foundation::LF;

QString LaterStartNotice::text() const
{
    switch (m_state) {
    case State::Quiet:
        return {};
    case State::Waiting:
        return L(QStringLiteral("later_start_busy"));
    case State::NoAnswer:
        // One second has a sentence of its own, for the languages whose count words change with it.
        return (m_seconds == 1 ? L(QStringLiteral("cannot_reach_instance_one_second"))
                               : LF(QStringLiteral("cannot_reach_instance_format"), { m_seconds }))
            + QLatin1Char('\n') + L(QStringLiteral("cannot_reach_instance_next_step"));
    case State::CannotStart:
        return LF(QStringLiteral("cannot_check_instance_format"), { m_why }) + QLatin1Char('\n')
            + L(QStringLiteral("cannot_check_instance_next_step"));
    }
    return {};
}

QString LaterStartNotice::buttonText() const
{
    switch (m_state) {
    case State::Quiet:
        return {};
    case State::Waiting:
        return L(QStringLiteral("later_start_stop_waiting"));
    case State::NoAnswer:
    case State::CannotStart:
        return L(QStringLiteral("later_start_close"));
    }
    return {};
}

// Ignored once the person has stopped waiting, so a further busy report does not bring the notice
// back.
void LaterStartNotice::instanceBusy()
{
    if (m_state == State::Quiet && !m_stoppedWaiting)
        moveTo(State::Waiting);
}

void LaterStartNotice::settled()
{
    moveTo(State::Quiet);
}

void LaterStartNotice::noAnswer(std::chrono::milliseconds waited)
{
    // Whole seconds that have passed: "within 3 seconds" after 3.9 of them is true, "within 4" is not.
    m_seconds = std::max<qint64>(std::chrono::floor<std::chrono::seconds>(waited).count(), 1);
    // Comes after m_seconds is set, since a listener of changed() may read the text at once. A
    // wait of 400 ms floors to 0 and is said as 1.
    moveTo(State::NoAnswer);
}

void LaterStartNotice::cannotStart(const QString& why)
{
    m_why = why;
    moveTo(State::CannotStart);
}

void LaterStartNotice::answer()
{
    switch (m_state) {
    case State::Quiet:
        return;
    case State::Waiting:
        // Set before the signals, so whoever handles them already reads stoppedWaiting() as true;
        // nothing here resets it.
        m_stoppedWaiting = true;
        moveTo(State::Quiet);
        Q_EMIT stopWaitingRequested();
        return;
    case State::NoAnswer:
    case State::CannotStart:
        moveTo(State::Quiet);
        Q_EMIT dismissed();
        return;
    }
}

void LaterStartNotice::moveTo(State state)
{
    // Repeated reports of the same state send no signal, so listeners are not made to show the
    // notice again.
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT changed();
}

} // namespace velmora::app
