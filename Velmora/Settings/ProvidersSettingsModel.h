#pragma once

#include "Platform/Security/KeychainError.h"
#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/ModelDisplayName.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace velmora::betterauth {
class BetterAuthClient;
}
namespace velmora::modelaccess {
class ModelSelectionManager;
class ProviderStore;
} // namespace velmora::modelaccess

namespace velmora::settings {

// The providers tab without its widgets: the application's default model, the custom instances and
// the account models of the catalogue. Main thread.
class ProvidersSettingsModel : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAuthRedirectURI = "velmora://ott";
    // The built-in default model, shown by a fixed name while the catalogue does not list it.
    static constexpr const char* kBuiltInModel = modelaccess::kBuiltInModelId;

    ProvidersSettingsModel(modelaccess::ProviderStore& store, modelaccess::ModelSelectionManager& manager,
        betterauth::BetterAuthClient& client, QObject* parent = nullptr);

    modelaccess::ProviderStore& store() const { return m_store; }
    modelaccess::ModelSelectionManager& manager() const { return m_manager; }

    // The display name of the current default model.
    QString defaultModelLabel() const;
    // The default was a custom instance that no longer exists: no default model is chosen until the
    // user picks one, and the bots that use the default send nothing.
    bool defaultModelMissing() const;
    bool isDefaultInstance(const QString& id) const;
    bool isDefaultRemote(const modelaccess::RemoteModelItem& model) const;
    // "设为默认" of an instance needs a token that is not empty.
    bool canMakeDefault(const QString& id) const;
    // Why it cannot be the default, as the button's help: no token set, or a token the keyring cannot
    // give now (locked, or out of reach), which is stored all the same. Empty when it can.
    QString makeDefaultHelp(const QString& id) const;
    bool signedIn() const;
    // The instance's token is in the locked keyring. Looks without asking the user to unlock it.
    bool keyLocked(const QString& id) const;

    void selectDefaultInstance(const modelaccess::CustomModelInstance& instance);
    // Signed out: starts the sign-in and writes nothing.
    void selectDefaultRemote(const modelaccess::RemoteModelItem& model);

    // A new instance from scratch and one from a template of the catalogue; nothing is stored yet.
    static modelaccess::CustomModelInstance newInstance();
    static modelaccess::CustomModelInstance instanceFromTemplate(const modelaccess::RemoteModelItem& model);
    void saveEdited(const modelaccess::CustomModelInstance& instance);
    // Removes the instance together with its keychain token, the token first and off the UI thread
    // (an unlock prompt may hold it). The instance stays only when a stored token could not be
    // removed, so that the user can try again; removalError() then says why. The deletion ends even
    // when this model goes first.
    void removeInstance(const QString& id);
    // The instance's token is on its way out of the keychain.
    bool isRemoving(const QString& id) const { return m_removing.contains(id); }
    bool removing() const { return !m_removing.isEmpty(); }
    // Why the last deletion kept its instance; empty when it did not.
    const QString& removalError() const { return m_removalError; }

    // The row under the pointer, by kind: an instance's id, an account model's id. "设为默认" shows
    // on that row (and on a row whose button has the keyboard focus).
    const std::optional<QString>& hoveredCustomId() const { return m_hoveredCustomId; }
    const std::optional<QString>& hoveredRemoteId() const { return m_hoveredRemoteId; }
    // The pointer entered (true) or left (false) a row. A leave clears only its own row, since the
    // next row's enter may come first.
    void hoverCustom(const QString& id, bool entered);
    void hoverRemote(const QString& id, bool entered);

    // The page came on screen: the catalogue is fetched again.
    void appear();
    void startSignIn();
    void refreshCatalogue();

Q_SIGNALS:
    // The instances, the catalogue, the session or the default changed.
    void changed();
    void signInFinished();
    // hoveredCustomId or hoveredRemoteId changed.
    void hoverChanged();

private:
    void finishRemoval(const QString& id, const std::optional<security::KeychainError>& refusal);

    modelaccess::ProviderStore& m_store;
    modelaccess::ModelSelectionManager& m_manager;
    betterauth::BetterAuthClient& m_client;
    std::optional<QString> m_hoveredCustomId;
    std::optional<QString> m_hoveredRemoteId;
    QSet<QString> m_removing;
    QString m_removalError;
};

} // namespace velmora::settings
