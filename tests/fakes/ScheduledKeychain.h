#pragma once

#include "Platform/Security/Keychain.h"

#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::test {

// Orders the keychain calls of several programs on one keyring (each program a thread of the test,
// through its own ScheduledKeychain): each call, and each wait for another program's turn at the
// keyring's changes, waits until the schedule lets it go, one at a time, in the order the test names
// the programs. A program whose turn is taken by another, or that is done, is passed over, and the
// next one waiting is let go. Bounded, so a schedule that cannot go on ends the test rather than hang.
class CallSchedule {
public:
    explicit CallSchedule(int programs)
        : m_states(programs, State::Running)
    {
    }

    // From now on the programs' calls wait for run(); before, they go at once.
    void begin()
    {
        std::lock_guard lock(m_mutex);
        m_scheduling = true;
    }
    // Lets the programs go one call at a time, `order` first and then whichever waits, until every
    // program is done (done() from the test's thread that ran it); their calls go at once afterwards.
    // False when the programs stopped moving for half a minute.
    bool run(const std::vector<int>& order)
    {
        std::unique_lock lock(m_mutex);
        const auto stop = qScopeGuard([this] {
            m_scheduling = false;
            m_changed.notify_all();
        });
        for (std::size_t step = 0;; ++step) {
            const bool settled = m_changed.wait_for(lock, std::chrono::seconds(30), [this] {
                return !any(State::Running) && (any(State::AtCall) || !any(State::WaitingForTurn));
            });
            if (!settled)
                return false;
            if (!any(State::AtCall))
                return true;
            int next = -1;
            if (step < order.size() && m_states[order[step]] == State::AtCall)
                next = order[step];
            for (int program = 0; next < 0; ++program) {
                if (m_states[program] == State::AtCall)
                    next = program;
            }
            m_states[next] = State::Running;
            m_changed.notify_all();
        }
    }

    // The program's thread has finished its work.
    void done(int program) { set(program, State::Done); }

private:
    friend class ScheduledKeychain;
    enum class State { Running, AtCall, WaitingForTurn, Done };

    bool any(State state) const
    {
        for (const State s : m_states) {
            if (s == state)
                return true;
        }
        return false;
    }
    void set(int program, State state)
    {
        std::lock_guard lock(m_mutex);
        m_states[program] = state;
        m_changed.notify_all();
    }
    // Waits until the schedule lets the program's call go.
    void arrive(int program)
    {
        std::unique_lock lock(m_mutex);
        if (!m_scheduling)
            return;
        m_states[program] = State::AtCall;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30),
            [&] { return !m_scheduling || m_states[program] != State::AtCall; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<State> m_states;
    // Between begin() and the end of run().
    bool m_scheduling = false;
};

// One program's way into the shared keyring, as the schedule orders it.
class ScheduledKeychain final : public security::Keychain {
public:
    ScheduledKeychain(std::shared_ptr<security::Keychain> shared, CallSchedule& schedule, int program)
        : m_shared(std::move(shared))
        , m_schedule(schedule)
        , m_program(program)
    {
    }

protected:
    security::KeychainReadResult readItem(const security::KeychainQuery& query) override
    {
        m_schedule.arrive(m_program);
        return m_shared->read(query);
    }
    security::KeychainResult writeItem(const security::KeychainQuery& query, const QByteArray& data) override
    {
        m_schedule.arrive(m_program);
        return m_shared->write(query, data);
    }
    security::KeychainResult removeItem(const security::KeychainQuery& query) override
    {
        m_schedule.arrive(m_program);
        return m_shared->remove(query);
    }
    // Another program that holds the turn makes this one wait, and the schedule passes it over.
    std::unique_ptr<security::KeychainChangeGuard> guardChangesFor(
        std::chrono::milliseconds patience) override
    {
        m_schedule.arrive(m_program);
        if (auto turn = m_shared->guardChanges(std::chrono::milliseconds(0)))
            return turn;
        m_schedule.set(m_program, CallSchedule::State::WaitingForTurn);
        auto turn = m_shared->guardChanges(patience);
        m_schedule.set(m_program, CallSchedule::State::Running);
        return turn;
    }

private:
    std::shared_ptr<security::Keychain> m_shared;
    CallSchedule& m_schedule;
    int m_program;
};

} // namespace velmora::test
