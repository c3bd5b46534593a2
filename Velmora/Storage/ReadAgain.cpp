/*
 * Retries a failed read through a single-shot timer whose delay doubles up to a cap and resets on
 * success.
 */
#include "Velmora/Storage/ReadAgain.h"

#include <algorithm>

namespace velmora::storage {

ReadAgain::ReadAgain(QObject* owner, std::function<void()> read)
    : m_timer(owner)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, owner, std::move(read));
}

void ReadAgain::failed()
{
    if (m_timer.isActive())
        return;
    // From zero, successive waits are 100, 200, 400, 800, 1600, 3200, then 5000 ms.
    m_delay = std::clamp(m_delay * 2, kFirst, kLast);
    m_timer.start(m_delay);
}

void ReadAgain::succeeded()
{
    m_timer.stop();
    m_delay = {};
}

} // namespace velmora::storage
