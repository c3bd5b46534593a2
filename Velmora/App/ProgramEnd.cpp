#include "Velmora/App/ProgramEnd.h"

#include "Platform/Foundation/ProcessEnd.h"
#include "Velmora/App/StoreFailureDialog.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Storage/Persistence.h"

#include <QCoreApplication>

namespace velmora::app {

void prepareProgramEnd()
{
    foundation::atProcessEnd([] {
        chat::ChatSessionViewModel::keepRequestsInFlight();
        storage::savePendingChanges();
    });
    foundation::quitOnTerminationSignals([] { QCoreApplication::quit(); });
}

void endProgram()
{
    foundation::runProcessEndWork();
    // Exchanges a full disk kept back are written now, or the user hears that they were not.
    saveStoreBeforeQuit();
}

} // namespace velmora::app
