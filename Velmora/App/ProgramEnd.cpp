#include "Velmora/App/ProgramEnd.h"

#include "BetterAuth/KeyringHold.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/App/StoreFailureDialog.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/Persistence.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace velmora::app {

void prepareProgramEnd()
{
    foundation::atProcessEnd([] {
        using foundation::EndStep;
        using foundation::L;
        {
            const EndStep step(L(QStringLiteral("end_keeping_questions")));
            chat::ChatSessionViewModel::keepRequestsInFlight();
        }
        {
            // A long answer being written on a worker is waited for; one the worker could not write
            // is stored on the main thread as its continuation runs here, and a failed save stays
            // pending for the next line and the question at quit. Renders and counts are dropped.
            const EndStep step(L(QStringLiteral("end_keeping_writes")));
            // A sign-in or sign-out the keyring could not take is offered to it once more, in the
            // keyring's turn. What is still held after that work (a change made as the end began
            // included) is named: the sign-in lost, or the sign-out whose sign-in the keyring keeps.
            betterauth::TokenAuth::followSharedHold();
            betterauth::KeyringHold::tryAgainAtProgramEnd();
            foundation::finishWorkersAtExit();
            betterauth::TokenAuth::followSharedHold();
            if (const auto lost = betterauth::KeyringHold::notKeptAtProgramEnd())
                std::fprintf(stderr, "velmora: %s\n",
                    qPrintable(foundation::LF(lost->change == betterauth::HeldChange::SignIn
                            ? QStringLiteral("end_sign_in_not_kept_format")
                            : QStringLiteral("end_sign_out_not_kept_format"),
                        { modelaccess::keyringFailureText(lost->why) })));
        }
        const EndStep step(L(QStringLiteral("end_keeping_changes")));
        storage::savePendingChanges(nullptr, endWaitsForAnotherProgramUntil());
    });
    foundation::quitOnTerminationSignals([] { QCoreApplication::quit(); });
}

int endProgram(int status)
{
    foundation::runProcessEndWork();
    // Exchanges a full disk or another program kept back are written now, or the user hears which were
    // lost, and so does whoever waits for the process's status.
    const bool kept = saveStoreBeforeQuit();
    {
        // Should the end be cut from here on, its status still says that something was lost.
        std::optional<foundation::EndStep> lost;
        if (!kept)
            lost.emplace(foundation::L(QStringLiteral("end_keeping_changes")));
        modelaccess::closeChatConnectionsAtProgramEnd();
        // Users copy, back up and move the data file alone: what the writes left in the log goes into it
        // now, within a budget of its own that is never the end's whole bound (a quit does not wait a
        // minute on a slow disk). What this disk does not fold within it stays in the log beside the data
        // file, lost to nobody, and the next start folds it.
        const auto budget
            = std::min<std::chrono::milliseconds>(store::kFoldBudgetAtEnd, foundation::endTimeLeft() / 2);
        storage::foldStoreLogAtProgramEnd(std::chrono::steady_clock::now() + budget);
    }
    // What follows (main()'s objects and the application object going) keeps nothing of the user's:
    // no bound may turn an end that kept everything into a failure.
    foundation::endWorkDone();
    if (!kept && status == EXIT_SUCCESS)
        return EXIT_FAILURE;
    return status;
}

} // namespace velmora::app
