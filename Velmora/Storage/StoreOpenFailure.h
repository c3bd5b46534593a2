#pragma once

#include "Platform/Store/StoreError.h"

#include <QString>

#include <functional>

namespace velmora::storage {

// Why the store file could not be opened, in the terms a user can act on.
struct StoreOpenFailure {
    enum class Reason {
        Damaged, // not a database, or not one this program's store can be
        NewerVersion, // written by a newer version of the program
        NotReadable, // the file or its folder cannot be opened, read or written
        DiskFull, // the disk that holds it has no room for the store's log or a new store
    };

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
// nothing more, wait for `dismissed`, and the program ends there.
using StoreOpenFailureHandler
    = std::function<void(const StoreOpenFailure&, const std::function<void()>& dismissed)>;
void setStoreOpenFailureHandler(StoreOpenFailureHandler handler);
const StoreOpenFailureHandler& storeOpenFailureHandler();

} // namespace velmora::storage
