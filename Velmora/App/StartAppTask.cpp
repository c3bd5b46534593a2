#include "Velmora/App/StartAppTask.h"

#include "Velmora/ModelAccess/ModelSelectionManager.h"

namespace velmora::app {

QCoro::Task<void> startAppTask()
{
    co_await modelaccess::ModelSelectionManager::shared().refresh();
}

} // namespace velmora::app
