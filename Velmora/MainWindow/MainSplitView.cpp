#include "Velmora/MainWindow/MainSplitView.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/QuickChatReceiver.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "Velmora/MainWindow/TabOrder.h"
#include "Velmora/MainWindow/WindowBridge.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QSplitter>
#include <QStackedWidget>
#include <QWindow>

#include <utility>

namespace velmora::mainwindow {

using foundation::L;

namespace {

// Opens a sheet once its window is on screen; goes with the sheet when that closes first.
class OpenWhenExposed final : public QObject {
public:
    OpenWhenExposed(QWindow* window, QDialog* sheet)
        : QObject(sheet)
        , m_sheet(sheet)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            // After the window has handled its exposure: the sheet then stacks above a window
            // the window manager already manages.
            QMetaObject::invokeMethod(
                m_sheet,
                [sheet = m_sheet] {
                    if (sheet && !sheet->isVisible())
                        sheet->open();
                },
                Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QDialog> m_sheet;
};

} // namespace

MainSplitView::MainSplitView(QWidget* parent)
    : QWidget(parent)
    , m_store(new BotStore(this))
    , m_detail(new QStackedWidget(this))
    , m_placeholder(new QLabel(L(QStringLiteral("no_bot_selected")), this))
    // Until the chat screen hands it the selected bot, the chat holds a bot that is never stored.
    , m_chat(new chat::ChatSessionViewModel(
          storage::GPTConversation::insert(storage::scratchMainQueueContext()), this))
    , m_receiver(new QuickChatReceiver(
          *m_store, *m_chat,
          [this] {
              const QWidget* mine = window();
              return mine && mine->isVisible() && WindowBridge::shared().mainWindow == mine;
          },
          this))
    , m_newSession(
          new QAction(widgets::symbolIcon(QStringLiteral("plus")), L(QStringLiteral("new_session")), this))
    , m_botSettings(
          new QAction(widgets::symbolIcon(QStringLiteral("gear")), L(QStringLiteral("bot_settings")), this))
{
    m_sidebar = new Sidebar(
        m_store, [this] { openTemplatePicker(); }, this);

    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setForegroundRole(QPalette::PlaceholderText);
    m_detail->addWidget(m_placeholder);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(m_sidebar);
    splitter->addWidget(m_detail);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // The sidebar column: 260 to 460 wide, 320 to begin with.
    m_sidebar->setMinimumWidth(260);
    m_sidebar->setMaximumWidth(460);
    splitter->setSizes({ 320, 600 });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    m_newSession->setObjectName(QStringLiteral("newSession"));
    m_newSession->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_N));
    m_newSession->setToolTip(QStringLiteral("%1 (%2)").arg(
        L(QStringLiteral("new_session")), m_newSession->shortcut().toString(QKeySequence::NativeText)));
    m_botSettings->setObjectName(QStringLiteral("botSettings"));
    m_botSettings->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_I));
    m_botSettings->setToolTip(QStringLiteral("%1 (%2)").arg(
        L(QStringLiteral("bot_settings")), m_botSettings->shortcut().toString(QKeySequence::NativeText)));
    connect(m_botSettings, &QAction::triggered, this, &MainSplitView::openBotSettings);
    connect(m_newSession, &QAction::triggered, m_chat, &chat::ChatSessionViewModel::startNewSession);

    connect(m_store, &BotStore::selectedIDChanged, this, &MainSplitView::selectionChanged);
    // A chat hot key brings new text for the chat: a palette the user left open is done with, and the keys
    // go to the composer beside that text.
    connect(m_receiver, &QuickChatReceiver::chatBroughtForward, this, [this] {
        if (m_chatScreen) {
            m_chatScreen->closeQuickActions();
            m_chatScreen->focusComposer();
        }
    });
    connect(m_store, &BotStore::botsChanged, this, &MainSplitView::titleChanged);
    selectionChanged();
}

MainSplitView::~MainSplitView()
{
    // The screen and the receiver use the chat: they go first.
    delete m_chatScreen;
    delete m_receiver;
    delete m_chat;
}

QString MainSplitView::navigationTitle() const
{
    const auto bot = m_store->selectedBot();
    if (bot.isNull())
        return {};
    const QString name = bot.name_().value_or(QString());
    return name.isEmpty() ? L(QStringLiteral("chat")) : name;
}

QString MainSplitView::navigationSubtitle() const
{
    return m_chatScreen ? m_chatScreen->navigationSubtitle() : QString();
}

void MainSplitView::selectionChanged()
{
    const auto bot = m_store->selectedBot();
    m_botSettings->setEnabled(!bot.isNull());
    const QUuid shown = bot.isNull() ? QUuid() : bot.uuid();
    if (shown != m_shownBot || (!bot.isNull() && !m_chatScreen)) {
        // Each bot gets a fresh chat screen, as if it had never been shown.
        m_shownBot = shown;
        ChatDetailView* old = std::exchange(m_chatScreen, nullptr);
        // Keys that were in the old bot's chat go to the new one's composer, before the old screen
        // hides, which would hand them to whatever follows it in the window. Keys elsewhere (the bot
        // list, moved through with the arrows) stay there.
        QWidget* focused = window()->focusWidget();
        const bool keysInOld = old && focused && old->isAncestorOf(focused);
        if (!bot.isNull()) {
            m_chatScreen = new ChatDetailView(
                *m_chat, bot, m_store, [this] { openBotSettings(); }, m_detail);
            connect(m_chatScreen, &ChatDetailView::titleChanged, this, &MainSplitView::titleChanged);
            connect(m_chatScreen, &ChatDetailView::tabStopsChanged, this, &MainSplitView::tabStopsChanged);
            m_detail->addWidget(m_chatScreen);
        }
        if (keysInOld) {
            // Before the new screen becomes the shown one, so that the stack, which hands the keys of
            // the page it leaves to the page it shows, finds them placed already: one move, not two.
            if (m_chatScreen)
                m_chatScreen->focusComposer();
            else
                m_sidebar->list()->setFocus(Qt::OtherFocusReason);
        }
        m_detail->setCurrentWidget(m_chatScreen ? static_cast<QWidget*>(m_chatScreen) : m_placeholder);
        if (old) {
            m_detail->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
    }
    m_detail->setCurrentWidget(m_chatScreen ? static_cast<QWidget*>(m_chatScreen) : m_placeholder);
    Q_EMIT titleChanged();
    Q_EMIT tabStopsChanged();
}

QList<QWidget*> MainSplitView::tabStops() const
{
    QList<QWidget*> stops = tabStopsIn(m_sidebar);
    if (m_chatScreen)
        stops << m_chatScreen->tabStops();
    return stops;
}

void MainSplitView::focusChat()
{
    if (m_chatScreen)
        m_chatScreen->focusInput();
}

void MainSplitView::showSheet(QDialog* sheet, QSize minimum)
{
    if (!sheet)
        return;
    if (m_sheet)
        m_sheet->close();
    m_sheet = sheet;
    // A dialog, transient for this window and blocking only it, which the window manager keeps above
    // the window. (Qt::Sheet means nothing on X11; with Qt::Dialog it makes a drawer, which goes to
    // the window manager as a utility window, not as the modal dialog it is.)
    sheet->setParent(window(), (sheet->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setMinimumSize(sheet->minimumSize().expandedTo(minimum));
    widgets::fitMinimumSizeToScreen(sheet);
    // A transient mapped before its window is one the window manager cannot tie to that window yet
    // (openbox then stacks it on its own, and the first click on the window buries the sheet that
    // blocks it): a sheet asked for while the window comes up opens once the window is on screen.
    QWindow* handle = window()->windowHandle();
    if (!handle) {
        window()->winId();
        handle = window()->windowHandle();
    }
    if (!handle || handle->isExposed()) {
        sheet->open();
        return;
    }
    new OpenWhenExposed(handle, sheet);
}

void MainSplitView::openBotSettings()
{
    const auto bot = m_store->selectedBot();
    const auto& make = ShellHooks::shared().makeBotSettingsSheet;
    if (bot.isNull() || !make)
        return;
    showSheet(make(this, bot,
                  [this] {
                      m_store->reload();
                      if (const auto selected = m_store->selectedBot(); !selected.isNull())
                          m_chat->applyBot(selected);
                      Q_EMIT titleChanged();
                  }),
        QSize(640, 520));
}

void MainSplitView::openTemplatePicker()
{
    const auto& make = ShellHooks::shared().makeTemplatePicker;
    if (!make)
        return;
    ++m_templateResetKey;
    QPointer<MainSplitView> self(this);
    showSheet(make(this, m_templateResetKey,
                  [self](const QString& title, const QString& prompt) {
                      if (!self)
                          return;
                      self->m_store->createBot(title, prompt);
                      if (const auto selected = self->m_store->selectedBot(); !selected.isNull())
                          self->m_chat->applyBot(selected);
                      if (self->m_sheet)
                          self->m_sheet->accept();
                  }),
        QSize(560, 520));
}

void MainSplitView::checkAccessibilityTrust()
{
    // Offering the switch while the bus is silent would offer one that cannot work: the sheet comes,
    // if accessibility is off, once the bus answers.
    if (m_trustCheckWaits)
        return;
    m_trustCheckWaits = true;
    desktop::whenSessionBusConnected(this, [this](const QDBusConnection&) {
        m_trustCheckWaits = false;
        if (isVisible())
            askAccessibilityTrust();
    });
}

void MainSplitView::askAccessibilityTrust()
{
    auto& reader = desktop::Desktop::shared().selectedText();
    if (reader.isTrusted(false))
        return;
    if (const auto& make = ShellHooks::shared().makeOnboarding) {
        QPointer<MainSplitView> self(this);
        showSheet(make(this,
                      [self] {
                          foundation::UserDefaults::standard().set(
                              QStringLiteral("onboarding.accessibility.shown"), true);
                          if (self && self->m_sheet)
                              self->m_sheet->accept();
                      }),
            QSize());
    }
    // Asking for accessibility here would switch it on for the whole desktop session (there is no
    // system prompt that only asks); that is the sheet's button's to do, when the user presses it.
}

void MainSplitView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    checkAccessibilityTrust();
}

} // namespace velmora::mainwindow
