#pragma once

// Programs that use it link the store (VelmoraStore).

#include "Platform/Store/Context.h"
#include "Platform/Store/PersistentContainer.h"

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::test {

// A write of the store's writer held inside its transaction, SQLite's write lock taken (as while a long
// answer is written), until released or destroyed: saves of the view context meanwhile follow it.
// `change` makes what the held write writes; by default a new row of the model's first entity.
class HeldStoreWrite {
public:
    explicit HeldStoreWrite(
        store::PersistentContainer& container, std::function<void(store::Context&)> change = {})
        : m_container(container)
    {
        container.setWriteHookForTesting([state = m_state](store::Context&) {
            state->held = true;
            while (!state->released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        m_context = container.newBackgroundContext();
        m_context->perform([context = m_context.get(), change = std::move(change)] {
            if (change)
                change(*context);
            else
                context->insertNewObject(context->model().entities.front().name);
            (void)context->save();
        });
    }
    ~HeldStoreWrite()
    {
        release();
        m_container.setWriteHookForTesting({});
    }
    HeldStoreWrite(const HeldStoreWrite&) = delete;
    HeldStoreWrite& operator=(const HeldStoreWrite&) = delete;

    // Without the event loop: the main thread stands for one that does something else meanwhile.
    bool waitUntilHeld() const
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_state->held && timer.elapsed() < 30000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_state->held;
    }
    void release() { m_state->released = true; }

private:
    struct State {
        std::atomic<bool> held { false };
        std::atomic<bool> released { false };
    };
    store::PersistentContainer& m_container;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<store::Context> m_context;
};

} // namespace velmora::test
