#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;

namespace velmora::betterauth {
class BetterAuthClient;
}
namespace velmora::tollwick {
class Tollwick;
}

namespace velmora::settings {

class AccountSettingsModel;
class AppShortcuts;
class TollwickLink;

// The account tab: who is signed in with the sign-in or sign-out button, the general options (launch
// at login, the wake-up key) and the update row, which opens the updater's settings in a sheet.
class AccountSettingsView : public QWidget {
    Q_OBJECT
public:
    // Without arguments: the application's account client and the shared updater.
    explicit AccountSettingsView(QWidget* parent = nullptr);
    AccountSettingsView(
        betterauth::BetterAuthClient& client, tollwick::Tollwick& updater, QWidget* parent = nullptr);

    AccountSettingsModel& model() const { return *m_model; }
    QLabel* headline() const { return m_headline; }
    QLabel* caption() const { return m_caption; }
    QLabel* avatar() const { return m_avatar; }
    QPushButton* accountButton() const { return m_button; }
    // Why the last sign-in did not sign in; hidden while there is nothing to say.
    QLabel* signInError() const { return m_signInError; }
    // Says that the sign-in is held in memory only, and why; hidden while it is kept.
    QLabel* signInNotKept() const { return m_signInNotKept; }
    // Unlocks the keyring with its own prompt, beside that line while what is held waits for an unlock.
    QPushButton* unlockButton() const { return m_unlock; }
    QCheckBox* launchAtLogin() const { return m_launchAtLogin; }
    // Says what could not be saved (a full disk), under the switches; hidden while all is saved.
    QLabel* saveProblem() const { return m_saveProblem; }
    AppShortcuts* shortcuts() const { return m_shortcuts; }
    TollwickLink* updateRow() const { return m_updateRow; }

    // Largest avatar image accepted; bigger answers are dropped.
    static constexpr qint64 kMaxAvatarBytes = 2 * 1024 * 1024;
    // Whether an avatar may be fetched from `url`: https, or http to this computer.
    static bool avatarURLAllowed(const QUrl& url);

    // The updater's settings in a window-modal sheet (what the update row opens).
    void openUpdateSettings();

private:
    void refresh();
    void loadAvatar(const QString& url);
    void showAvatar(const QPixmap& image);

    tollwick::Tollwick& m_updater;
    AccountSettingsModel* m_model;
    QLabel* m_avatar;
    QLabel* m_headline;
    QLabel* m_caption;
    QPushButton* m_button;
    QLabel* m_signInError;
    QLabel* m_signInNotKept;
    QPushButton* m_unlock;
    QCheckBox* m_launchAtLogin;
    QLabel* m_saveProblem;
    AppShortcuts* m_shortcuts;
    TollwickLink* m_updateRow;
    QNetworkAccessManager* m_network;
    QPointer<QNetworkReply> m_avatarReply;
    QString m_avatarURL;
};

} // namespace velmora::settings
