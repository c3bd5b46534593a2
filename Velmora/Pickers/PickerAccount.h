#pragma once

#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::pickers {

// What the pickers need of the account client. Until something else is installed they use the
// application's account client (modelaccess::authClient()); tests install fakes. A hook left empty
// behaves as "no account": sign-in fails, nobody is signed in.
struct PickerAccountHooks {
    // Runs the browser sign-in with the given redirect; none on success, else the error's text.
    std::function<QCoro::Task<std::optional<QString>>(QString redirectURI)> signIn;
    // Whether the account client's session store publishes a session.
    std::function<bool()> hasSession;
    // The e-mail of the user in the token store, none when no user is stored. Empty hook: the
    // shared token store is asked.
    std::function<std::optional<QString>()> currentUserEmail;
};

void installPickerAccountHooks(PickerAccountHooks hooks);
// Puts back the hooks of the application's account client.
void resetPickerAccountHooks();
const PickerAccountHooks& pickerAccountHooks();

// The redirect every picker hands to the browser sign-in.
inline constexpr const char* kAuthRedirectURI = "velmora://ott";

// Prints one "[AUTH] <view>.<step>" line on standard output. Never given a token.
void authLog(const QString& viewName, const QString& step);

// Whether an account user counts as signed in: a session in the account client's store, else a user
// in the token store.
bool currentlySignedIn();

// Hands the signed-in state to the catalogue (which re-marks its entries).
void updateSignedIn(modelaccess::ModelSelectionManager* manager);

// The sign-in of a picker's tap on a model that needs it: logs its steps under `viewName`, runs the
// browser sign-in, then updates the signed-in state and reloads the catalogue, also after a failed
// sign-in. Belongs to no view: it runs to its end after the picker is gone.
QCoro::Task<void> beginSignIn(
    QString viewName, QString redirectURI, QPointer<modelaccess::ModelSelectionManager> manager);

// Starts the signed-in update and a reload of the catalogue, each as its own task (after a sign-in
// change notification).
void refreshAfterSessionChange(QPointer<modelaccess::ModelSelectionManager> manager);

} // namespace velmora::pickers
