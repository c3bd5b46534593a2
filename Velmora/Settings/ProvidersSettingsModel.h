#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QObject>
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
    static constexpr const char* kBuiltInModel = "velmora-1-mini";

    ProvidersSettingsModel(modelaccess::ProviderStore& store, modelaccess::ModelSelectionManager& manager,
        betterauth::BetterAuthClient& client, QObject* parent = nullptr);

    modelaccess::ProviderStore& store() const { return m_store; }
    modelaccess::ModelSelectionManager& manager() const { return m_manager; }

    // The display name of the current default model.
    QString defaultModelLabel() const;
    bool isDefaultInstance(const QString& id) const;
    bool isDefaultRemote(const modelaccess::RemoteModelItem& model) const;
    // "设为默认" of an instance needs a token that is not empty.
    bool canMakeDefault(const QString& id) const;
    bool signedIn() const;

    void selectDefaultInstance(const modelaccess::CustomModelInstance& instance);
    // Signed out: starts the sign-in and writes nothing.
    void selectDefaultRemote(const modelaccess::RemoteModelItem& model);

    // A new instance from scratch and one from a template of the catalogue; nothing is stored yet.
    static modelaccess::CustomModelInstance newInstance();
    static modelaccess::CustomModelInstance instanceFromTemplate(const modelaccess::RemoteModelItem& model);
    void saveEdited(const modelaccess::CustomModelInstance& instance);
    // Removes the instance together with its keychain token. When the keychain refuses, the instance
    // stays (so the user can try again) and the error text is returned.
    std::optional<QString> removeInstance(const QString& id);

    // The page came on screen: the catalogue is fetched again.
    void appear();
    void startSignIn();
    void refreshCatalogue();

Q_SIGNALS:
    // The instances, the catalogue, the session or the default changed.
    void changed();
    void signInFinished();

private:
    modelaccess::ProviderStore& m_store;
    modelaccess::ModelSelectionManager& m_manager;
    betterauth::BetterAuthClient& m_client;
};

} // namespace velmora::settings
