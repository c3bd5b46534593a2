/*
 * Runs the quick actions palette: which entries it shows, which is selected and what each does
 * through the host. The entry list is not stored but built anew from the level, the query and the
 * host's state whenever it is needed, so only the last count is kept to notice changes. Clicked
 * entries and keys end in the same few operations. Those that send, regenerate or run a bot are
 * put off to the event loop, so the palette closes first.
 */
#include "Velmora/MainWindow/QuickActionsModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/KeyAction.h"

#include <QKeySequence>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace velmora::mainwindow {

using foundation::L;

namespace {

QString chord(QKeyCombination keys)
{
    return QKeySequence(keys).toString(QKeySequence::NativeText);
}

// The hint of entries that open a level: the key that enters it.
const QString kSubmenuHint = QStringLiteral("→");

// Used for blank checks and for text to be sent; the query itself is matched untrimmed.
QString trimmed(const QString& text)
{
    return text.trimmed();
}

// Keeps the ids of one bot apart between the two bot levels, as in "run:" and "new:" before the
// same uuid.
QString levelPrefix(QuickActionsModel::Mode mode)
{
    return mode == QuickActionsModel::Mode::RunWithAgent ? QStringLiteral("run:") : QStringLiteral("new:");
}

} // namespace

QuickActionsModel::QuickActionsModel(QuickActionsHost& host, QObject* parent)
    : QObject(parent)
    , m_host(host)
{
}

void QuickActionsModel::setPresented(bool presented)
{
    // Presenting starts afresh even when the palette is already open: level, query and selection
    // are reset and announced, and only presentedChanged is held back. The count is taken after
    // level and query are set, since both decide the list.
    if (presented) {
        m_currentMode = m_mode;
        m_query.clear();
        m_selection = 0;
        m_visibleCount = int(visibleItems().size());
        Q_EMIT currentModeChanged();
        Q_EMIT queryChanged(m_query);
        Q_EMIT selectionChanged(m_selection);
        Q_EMIT itemsChanged();
    }
    if (m_presented == presented)
        return;
    m_presented = presented;
    Q_EMIT presentedChanged(presented);
}

void QuickActionsModel::toggle()
{
    // The level the next opening starts at; setPresented copies it to the current one.
    m_mode = Mode::Root;
    setPresented(!m_presented);
}

void QuickActionsModel::close()
{
    setPresented(false);
}

void QuickActionsModel::setQuery(const QString& query)
{
    // An equal query stops here, so a text field that writes back what it was told causes no loop.
    if (m_query == query)
        return;
    m_query = query;
    Q_EMIT queryChanged(query);
    refresh();
}

// Stores the index unchecked: callers keep it in range, and whoever reads an item by it checks it
// again.
void QuickActionsModel::setSelection(int selection)
{
    if (m_selection == selection)
        return;
    m_selection = selection;
    Q_EMIT selectionChanged(selection);
}

void QuickActionsModel::refresh()
{
    clampSelection();
    Q_EMIT itemsChanged();
}

void QuickActionsModel::clampSelection()
{
    const int count = int(visibleItems().size());
    // The selection moves only when the count has changed. With row 5 selected and two entries
    // left it becomes min(5, 1) = 1; an empty list gives 0, which names no entry.
    if (count != m_visibleCount) {
        m_visibleCount = count;
        setSelection(std::min(m_selection, std::max(count - 1, 0)));
    }
}

void QuickActionsModel::enterLevel(Mode level)
{
    m_currentMode = level;
    m_query.clear();
    Q_EMIT currentModeChanged();
    Q_EMIT queryChanged(m_query);
    m_visibleCount = int(visibleItems().size());
    // Set to a value no row has, so that setSelection(0) announces the selection even if row 0 was
    // selected on the level before.
    m_selection = -1;
    setSelection(0);
    Q_EMIT itemsChanged();
}

QString QuickActionsModel::trimmedDraft() const
{
    return trimmed(m_host.draftText().value_or(QString()));
}

// Entries of one group must stay next to each other, because sectionTitle starts a section
// wherever the group changes. The key hints are only labels; keyCommand handles the keys, so a
// changed shortcut has to be changed in both places.
std::vector<QuickActionsModel::Item> QuickActionsModel::rootItems()
{
    std::vector<Item> items;
    const QString draft = m_host.draftText().value_or(QString());
    // Sending is offered when either the composer or the chat's input has more than spaces.
    if (!trimmed(draft).isEmpty() || !trimmed(m_host.input()).isEmpty()) {
        items.push_back(
            { QStringLiteral("send"), L(QStringLiteral("send")), std::nullopt, QStringLiteral("paperplane"),
                chord(Qt::Key_Return), Group::Message, std::nullopt, [this, draft] { sendEntry(draft); } });
    }
    // The actions hold this plain pointer, so an item must not be run after the model is gone.
    auto* self = this;
    items.push_back({ QStringLiteral("regenerate_response"), L(QStringLiteral("regenerate_response")),
        std::nullopt, QStringLiteral("arrow.clockwise"), chord(Qt::CTRL | Qt::Key_R), Group::Message,
        std::nullopt, [self] { self->regenerate(); } });
    items.push_back({ QStringLiteral("copy_last_reply"), L(QStringLiteral("copy_last_reply")), std::nullopt,
        QStringLiteral("doc.on.doc"), chord(Qt::CTRL | Qt::SHIFT | Qt::Key_C), Group::Clipboard, std::nullopt,
        [self] {
            self->m_host.copyLastAnswer();
            self->close();
        } });
    items.push_back({ QStringLiteral("paste_to_front_app"), L(QStringLiteral("paste_to_front_app")),
        std::nullopt, QStringLiteral("rectangle.and.text.magnifyingglass"),
        chord(Qt::CTRL | Qt::SHIFT | Qt::Key_V), Group::Clipboard, std::nullopt, [self] {
            self->m_host.pasteLastAnswer();
            self->close();
        } });
    items.push_back({ QStringLiteral("run_with_other_agent"), L(QStringLiteral("run_with_other_agent")),
        std::nullopt, QStringLiteral("bolt.horizontal.circle"), kSubmenuHint, Group::Agent,
        Mode::RunWithAgent, [self] { self->enterLevel(Mode::RunWithAgent); } });
    items.push_back(
        { QStringLiteral("new_chat_with_other_agent"), L(QStringLiteral("new_chat_with_other_agent")),
            std::nullopt, QStringLiteral("arrow.uturn.forward"), kSubmenuHint, Group::Agent,
            Mode::NewChatWithAgent, [self] { self->enterLevel(Mode::NewChatWithAgent); } });
    // No close() here: the host's confirmation closes the palette.
    items.push_back({ QStringLiteral("clear_chat"), L(QStringLiteral("clear_chat")), std::nullopt,
        QStringLiteral("eraser"), chord(Qt::CTRL | Qt::Key_D), Group::Danger, std::nullopt,
        [self] { self->m_host.requestClear(); } });
    return items;
}

std::vector<QuickActionsModel::Item> QuickActionsModel::botItems(Mode level)
{
    std::vector<Item> items;
    if (!m_host.hasStore())
        return items;
    // uuid() gives a bot without one a fresh uuid (kept, not saved), so every bot compares.
    const QUuid current = m_host.currentBot().uuid();
    auto* self = this;
    for (const storage::GPTConversation& bot : m_host.bots()) {
        const QUuid id = bot.uuid();
        if (id == current)
            continue;
        const QString name = bot.name();
        Item item;
        item.id = levelPrefix(level) + id.toString(QUuid::WithoutBraces);
        item.title = name.isEmpty() ? id.toString(QUuid::WithoutBraces) : name;
        item.group = Group::Agent;
        if (level == Mode::RunWithAgent) {
            item.subtitle = L(QStringLiteral("run_current_input_or_last_question"));
            item.systemImage = QStringLiteral("bolt.fill");
            // The bot handle is captured by value, as the list it came from is gone when the
            // action runs.
            item.action = [self, bot] { self->runWithBot(bot); };
        } else {
            item.subtitle = L(QStringLiteral("switch_to_agent_and_start_new_session"));
            item.systemImage = QStringLiteral("arrow.uturn.right.circle.fill");
            item.action = [self, bot] { self->switchToBot(bot); };
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<QuickActionsModel::Item> QuickActionsModel::visibleItems()
{
    std::vector<Item> items = m_currentMode == Mode::Root ? rootItems() : botItems(m_currentMode);
    if (trimmed(m_query).isEmpty())
        return items;
    // Matched as typed: spaces around the words count.
    const QString needle = m_query.toLower();
    // An entry stays when its title or subtitle contains the query, whatever the case. The
    // subtitle is the same for each bot of a level, so a query found in it keeps them all.
    std::erase_if(items, [&](const Item& item) {
        return !item.title.toLower().contains(needle)
            && !(item.subtitle && item.subtitle->toLower().contains(needle));
    });
    return items;
}

QString QuickActionsModel::groupTitle(Group group)
{
    switch (group) {
    case Group::Message:
        return L(QStringLiteral("message"));
    case Group::Clipboard:
        return L(QStringLiteral("clipboard"));
    case Group::Agent:
        // Named as the rest of the program names bots, in every language.
        return L(QStringLiteral("agent_section"));
    case Group::Session:
        return L(QStringLiteral("session"));
    case Group::Danger:
        // Leaves the switch for the last return, so each path gives a title.
        break;
    }
    return L(QStringLiteral("danger"));
}

std::optional<QString> QuickActionsModel::sectionTitle(int index, const std::vector<Item>& visible) const
{
    if (!trimmed(m_query).isEmpty() || m_currentMode != Mode::Root || index < 0
        || index >= int(visible.size()))
        return std::nullopt;
    // The first entry of each group carries the title: groups Message, Message, Clipboard give
    // titles at 0 and 2. Without the send entry, the regenerate entry opens the Message section.
    if (index == 0 || visible[size_t(index)].group != visible[size_t(index - 1)].group)
        return groupTitle(visible[size_t(index)].group);
    return std::nullopt;
}

std::optional<QString> QuickActionsModel::levelHeader() const
{
    if (!trimmed(m_query).isEmpty() || m_currentMode == Mode::Root)
        return std::nullopt;
    return L(m_currentMode == Mode::RunWithAgent ? QStringLiteral("choose_agent_to_run")
                                                 : QStringLiteral("choose_agent_to_new_chat"));
}

void QuickActionsModel::runSelected()
{
    // This local list keeps the action alive while it runs, even when it closes the palette or
    // enters another level.
    const std::vector<Item> items = visibleItems();
    if (m_selection >= 0 && m_selection < int(items.size()))
        items[size_t(m_selection)].action();
}

bool QuickActionsModel::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    std::function<void()> command = keyCommand(key, modifiers);
    if (!command)
        return false;
    command();
    return true;
}

// Asks the same keyCommand as handleKey but runs nothing, so both agree on which keys the palette
// takes.
bool QuickActionsModel::consumesKey(int key, Qt::KeyboardModifiers modifiers)
{
    return bool(keyCommand(key, modifiers));
}

// Returns what the key would do in the present state, or an empty function when the key is not the
// palette's. It must change nothing itself, because consumesKey calls it only to ask.
std::function<void()> QuickActionsModel::keyCommand(int key, Qt::KeyboardModifiers modifiers)
{
    // Keys are matched as the table of key actions names them; a key it does not know is not ours.
    const std::optional<KeyAction> action = keyActionFrom(key, modifiers);
    if (!action)
        return {};
    const bool command = modifiers.testFlag(Qt::ControlModifier);
    const bool option = modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::ShiftModifier);
    const bool isReturn = *action == KeyAction::enter || *action == KeyAction::keypadEnter;

    // Looked at before the plain keys, so that Ctrl+Return sends the draft instead of running the
    // selected entry. Keys not handled in this block go on to the plain ones below.
    if (command) {
        switch (*action) {
        case KeyAction::d:
            return [this] { m_host.requestClear(); };
        case KeyAction::r:
            return [this] { regenerate(); };
        case KeyAction::enter:
        case KeyAction::keypadEnter:
            return [this] { sendDraft(); };
        case KeyAction::k:
            return [this] { close(); };
        case KeyAction::n:
            return [this] {
                m_host.startNewSession();
                close();
            };
        default:
            break;
        }
        // Copy and paste need Shift or Alt beside Ctrl; plain Ctrl+C and Ctrl+V end in the default
        // below and are left to the caller.
        if (option && *action == KeyAction::c)
            return [this] {
                m_host.copyLastAnswer();
                close();
            };
        if (option && *action == KeyAction::v)
            return [this] {
                m_host.pasteLastAnswer();
                close();
            };
    }

    if (isReturn)
        return [this] { runSelected(); };
    switch (*action) {
    case KeyAction::escape:
        return [this] { close(); };
    case KeyAction::upArrow:
        return [this] { setSelection(std::max(m_selection - 1, 0)); };
    case KeyAction::downArrow:
        // Counted when the command runs; the inner max keeps an empty list at 0 instead of -1.
        return
            [this] { setSelection(std::min(m_selection + 1, std::max(int(visibleItems().size()) - 1, 0))); };
    case KeyAction::leftArrow:
        // On the root level there is nothing to go back to, so the key stays with the caller.
        if (m_currentMode == Mode::Root)
            return {};
        return [this] { enterLevel(Mode::Root); };
    case KeyAction::rightArrow: {
        if (m_currentMode != Mode::Root)
            return {};
        const std::vector<Item> items = visibleItems();
        // Tested here rather than in the returned command, so that the key is taken only on an
        // entry that opens a level.
        if (m_selection < 0 || m_selection >= int(items.size()) || !items[size_t(m_selection)].opensSubmenu)
            return {};
        const Mode level = *items[size_t(m_selection)].opensSubmenu;
        return [this, level] { enterLevel(level); };
    }
    default:
        return {};
    }
}

void QuickActionsModel::later(std::function<void()> operation)
{
    // Runs once control is back in the event loop; with the model as context, it is dropped if the
    // model is destroyed before.
    QTimer::singleShot(0, this, std::move(operation));
}

void QuickActionsModel::sendEntry(const QString& draft)
{
    // The draft was taken when the list was built; the composer keeps its text.
    const QString text = trimmed(draft);
    // A blank draft leaves the chat's input as it is, and that is sent.
    later([this, text] {
        if (!text.isEmpty())
            m_host.setInput(text);
        m_host.send();
    });
    close();
}

void QuickActionsModel::sendDraft()
{
    // Unlike sendEntry, this reads the composer when the operation runs, not when the key was
    // pressed.
    later([this] {
        const QString text = trimmedDraft();
        if (!text.isEmpty())
            m_host.setInput(text);
        m_host.send();
    });
    close();
}

void QuickActionsModel::regenerate()
{
    later([this] { m_host.regenerate(); });
    close();
}

void QuickActionsModel::runWithBot(const storage::GPTConversation& bot)
{
    // Chosen now, before the palette closes: the trimmed draft first, then the chat's input as it
    // stands. With neither, the host is given no text.
    std::optional<QString> text;
    if (const QString draft = trimmedDraft(); !draft.isEmpty())
        text = draft;
    else if (const QString input = m_host.input(); !input.isEmpty())
        text = input;
    later([this, bot, text] { m_host.runAgent(bot, text); });
    close();
}

void QuickActionsModel::switchToBot(const storage::GPTConversation& bot)
{
    if (m_host.hasStore()) {
        const storage::GPTConversation selected = m_host.selectBot(bot.uuid());
        // A bot the store no longer has gives a null handle: the chat stays as it is and the
        // palette still closes.
        if (selected) {
            // Text already in the input is kept. An empty one is filled before the new bot is
            // applied, so the question is taken from the chat as it was.
            if (m_host.input().isEmpty())
                m_host.setInput(m_host.runnableInputText());
            m_host.applyBot(selected);
        }
    }
    close();
}

} // namespace velmora::mainwindow
