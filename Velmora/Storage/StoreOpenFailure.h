#pragma once

#include "Platform/Store/StoreError.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmora::storage {

// Why the store file could not be opened, in the terms a user can act on.
struct StoreOpenFailure {
    enum class Reason {
        Damaged, // not a database, or not one this program's store can be
        NewerVersion, // written by a newer version of the program
        NotReadable, // the file or its folder cannot be opened, read or written
        DiskFull, // the disk that holds it has no room for the store's log or a new store
        InUse, // another program holds its lock (the user's sqlite3, a backup tool); it may let go
    };
    // Opens the store again: nothing when it opened, else why it still cannot be.
    using TryAgain = std::function<std::optional<StoreOpenFailure>()>;

    QString path;
    Reason reason = Reason::Damaged;
    store::StoreError error;

    // Looks at the disk too: a store that cannot write its log on a full disk fails as if it could
    // not be opened at all.
    static StoreOpenFailure classify(const QString& path, const store::StoreError& error);

    // The window title and the text of the message: names the file, says why and what the user
    // can do. From the string tables.
    QString title() const;
    QString message() const;
    // The same in English on one line, for standard error.
    QString logLine() const;
};

// Runs after the failure was printed and before the program ends, where a user sees it: the
// application shows a message box here. Without one, only the lines are printed. It returns once the
// user has dismissed the report, and calls `dismissed` at that moment: while the report is on screen
// its event loop runs the program's other work, which may ask for the store again; those calls show
// nothing more and wait for `dismissed`. `tryAgain`, when given, opens the store anew (the report
// offers it while another program holds the file): the program goes on if it opened by the time the
// report is dismissed, and ends there otherwise.
using StoreOpenFailureHandler = std::function<void(const StoreOpenFailure&,
    const StoreOpenFailure::TryAgain& tryAgain, const std::function<void()>& dismissed)>;
void setStoreOpenFailureHandler(StoreOpenFailureHandler handler);
const StoreOpenFailureHandler& storeOpenFailureHandler();

} // namespace velmora::storage
