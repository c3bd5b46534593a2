#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QDialog>

#include <functional>

namespace velmora::mainwindow {
class PathManager;
}

namespace velmora::bots {

class ConversationPreferenceView;

// The main window's sheet with the bot editor for the selected bot. Shown, it puts the editor's page
// on the navigation model; when the navigation returns to the main page ("toMain", after a delete
// from inside the editor, for instance) it runs `onSaved` and closes. The editor's own Done, Cancel
// and Delete close it too. Deletes itself when closed.
class LegacyBotSettingsSheet final : public QDialog {
    Q_OBJECT
public:
    // Without a navigation model the shared one is used.
    LegacyBotSettingsSheet(const storage::GPTConversation& bot, std::function<void()> onSaved,
        QWidget* parent = nullptr, mainwindow::PathManager* pathManager = nullptr);

    const storage::GPTConversation& bot() const { return m_bot; }
    ConversationPreferenceView* editor() const { return m_editor; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    mainwindow::PathManager& pathManager() const;
    void returnedToMain();

    storage::GPTConversation m_bot;
    std::function<void()> m_onSaved;
    mainwindow::PathManager* m_pathManager = nullptr;
    ConversationPreferenceView* m_editor = nullptr;
    bool m_pushed = false;
    // Closed already (by the editor, or by an earlier "toMain"): nothing more runs `onSaved`.
    bool m_finished = false;
};

} // namespace velmora::bots
