#pragma once

#include "BetterAuth/StorageProtocol.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QObject>
#include <QString>

#include <optional>

namespace velmora::storage {

// Small app-wide holders of settings state. Nothing creates them yet; they are kept for the
// screens that will.
class GlobalConfig : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool showShortcutHelp READ showShortcutHelp WRITE setShowShortcutHelp NOTIFY showShortcutHelpChanged)
public:
    bool showShortcutHelp() const { return m_showShortcutHelp; }
    void setShowShortcutHelp(bool show);
Q_SIGNALS:
    void showShortcutHelpChanged();

private:
    bool m_showShortcutHelp = false;
};

class APIKeyManager : public QObject {
    Q_OBJECT
public:
    explicit APIKeyManager(QString apiKeyKey = QStringLiteral("apiKey"))
        : m_apiKeyKey(std::move(apiKeyKey))
    {
    }
    std::optional<QString> key() const { return m_key; }
    QString apiKeyKey() const { return m_apiKeyKey; }
    // Sets the key and mirrors it in the standard user defaults under apiKeyKey.
    void setKey(const QString& key);
Q_SIGNALS:
    void keyChanged();

private:
    std::optional<QString> m_key;
    QString m_apiKeyKey;
};

// Text values in user defaults under a prefix joined to the key without a separator.
class PlainStorage : public betterauth::StorageProtocol {
public:
    PlainStorage(foundation::UserDefaults& defaults, QString prefix)
        : m_defaults(defaults)
        , m_prefix(std::move(prefix))
    {
    }
    std::optional<QString> get(const QString& key) override;
    bool save(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    foundation::UserDefaults& m_defaults;
    QString m_prefix;
};

class DataManager { };

} // namespace velmora::storage
