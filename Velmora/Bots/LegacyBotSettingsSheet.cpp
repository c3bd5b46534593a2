#include "Velmora/Bots/LegacyBotSettingsSheet.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/Bots/ConversationPreferenceView.h"
#include "Velmora/Bots/ConversationPreferenceViewModel.h"
#include "Velmora/MainWindow/Navigation.h"

#include <QVBoxLayout>

namespace velmora::bots {

LegacyBotSettingsSheet::LegacyBotSettingsSheet(const storage::GPTConversation& bot,
    std::function<void()> onSaved, QWidget* parent, mainwindow::PathManager* pathManager)
    : QDialog(parent)
    , m_bot(bot)
    , m_onSaved(std::move(onSaved))
    , m_pathManager(pathManager)
{
    setAttribute(Qt::WA_DeleteOnClose);
    m_editor = new ConversationPreferenceView(
        new ConversationPreferenceViewModel(bot, ConversationPreferenceMode::edit, nullptr, m_pathManager),
        this);
    setWindowTitle(m_editor->viewModel()->title());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_editor);
    // As large as the whole form, within the screen: the editor scrolls only where the screen is
    // too small for it.
    QSize wanted = QSize(520, 0).expandedTo(sizeHint());
    if (const QSize room = widgets::availableSizeFor(this); !room.isEmpty())
        wanted = wanted.boundedTo(room);
    resize(wanted);
    widgets::fitMinimumSizeToScreen(this);

    connect(m_editor, &ConversationPreferenceView::finished, this, [this](bool stored) {
        if (m_finished)
            return;
        m_finished = true;
        if (stored && m_onSaved)
            m_onSaved();
        done(stored ? QDialog::Accepted : QDialog::Rejected);
    });
    // Escape or the window's close button leave as Cancel does.
    connect(this, &QDialog::rejected, this, [this] {
        if (m_finished)
            return;
        m_finished = true;
        m_editor->viewModel()->cancel();
    });
    foundation::NotificationCenter::defaultCenter().addObserver(
        QString(foundation::Notifications::ToMain), this, [this](const QVariantMap&) { returnedToMain(); });
}

mainwindow::PathManager& LegacyBotSettingsSheet::pathManager() const
{
    return m_pathManager ? *m_pathManager : mainwindow::PathManager::shared();
}

void LegacyBotSettingsSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Once: the page stays pushed while the sheet is hidden and shown again (a minimized window).
    if (m_pushed)
        return;
    m_pushed = true;
    pathManager().push(mainwindow::Target::editCommand(m_bot));
}

void LegacyBotSettingsSheet::returnedToMain()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_onSaved)
        m_onSaved();
    accept();
}

} // namespace velmora::bots
