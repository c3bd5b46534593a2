/*
 * Serves the model picker's rows to a list view and turns hovers and taps into cards, sign-ins and
 * picks. The manager and the store supply the data; their change signals rebuild all rows, while
 * hover, selection and token changes only announce the roles they touch. Hover state is kept as
 * item ids or item copies, not row numbers, so it outlives a rebuild. The Quick form only
 * highlights the hovered row, whereas the Popover form also runs delayed tasks that set or clear
 * the item whose card is shown. Hosts receive picks through the callbacks of the config.
 */
#include "Velmora/Pickers/ModelPickerViewModel.h"

#include "Platform/Desktop/QtScheduler.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/ModelAccess/ModelDisplayName.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/PickerAccount.h"

#include <QColor>
#include <QCoreApplication>
#include <QTimer>

namespace velmora::pickers {

using modelaccess::CustomModelInstance;
using modelaccess::ModelSelectionManager;
using modelaccess::ProviderStore;
using modelaccess::RemoteModelItem;
namespace Notifications = foundation::Notifications;

// A null manager or store means the shared one. A null scheduler stays null, and scheduler()
// supplies the fallback when a delay is first needed.
ModelPickerViewModel::ModelPickerViewModel(Form form, PickerConfig config, ModelSelectionManager* manager,
    ProviderStore* store, desktop::Scheduler* scheduler, QObject* parent)
    : QAbstractListModel(parent)
    , m_form(form)
    , m_config(std::move(config))
    , m_manager(manager ? manager : &ModelSelectionManager::shared())
    , m_store(store ? store : &ProviderStore::shared())
    , m_scheduler(scheduler)
{
    for (auto signal :
        { &ModelSelectionManager::providersChanged, &ModelSelectionManager::modelsByProviderChanged,
            &ModelSelectionManager::isFetchingChanged, &ModelSelectionManager::errorMessageChanged })
        connect(m_manager, signal, this, &ModelPickerViewModel::rebuild);
    connect(m_store, &ProviderStore::providersChanged, this, &ModelPickerViewModel::rebuild);
    // A token that has been read can change a badge but not the set of rows, so the rows are kept.
    // The count is checked because an empty model has no valid first and last index.
    connect(m_store, &ProviderStore::tokenLoaded, this, [this] {
        if (rowCount() > 0)
            Q_EMIT dataChanged(index(0), index(rowCount() - 1), { BadgeRole });
    });

    // A sign-in or sign-out elsewhere: the marks and the catalogue follow. The tasks belong to the
    // catalogue, not to this picker.
    auto onSessionChange = [this](const QVariantMap&) { refreshAfterSessionChange(m_manager); };
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(QString(Notifications::BetterAuthSessionChanged), this, onSessionChange);
    if (m_form == Form::Quick)
        center.addObserver(QString(Notifications::BetterAuthSignedOut), this, onSessionChange);

    rebuild();
}

ModelPickerViewModel::~ModelPickerViewModel()
{
    // Pending delays hold this object as their context and die with it.
}

QString ModelPickerViewModel::viewName() const
{
    return m_form == Form::Quick ? QStringLiteral("QuickModelPickerView")
                                 : QStringLiteral("ModelPickerPopover");
}

desktop::Scheduler& ModelPickerViewModel::scheduler() const
{
    if (m_scheduler)
        return *m_scheduler;
    // The card delays need the main loop's timers only, not the rest of the desktop integration.
    static auto* timers = new desktop::QtScheduler(); // lives as long as the process
    return *timers;
}

// The rows do not depend on the config, only the selection marks and the pick callbacks do, so the
// view is told to repaint and keeps its position instead of being reset.
void ModelPickerViewModel::setConfig(PickerConfig config)
{
    m_config = std::move(config);
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), { SelectedRole });
}

// The new rows are complete before the reset begins, so the view never sees a half-built list. Row
// numbers from before the reset are void afterwards.
void ModelPickerViewModel::rebuild()
{
    if (!m_manager || !m_store)
        return;
    QList<PickerRow> rows = buildPickerRows(m_store->providers(), m_manager->providers(),
        m_manager->modelsByProvider(), m_manager->isFetching(), m_manager->errorMessage());
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int ModelPickerViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// Quick compares ids, Popover whole items. In Popover a row counts as hovered while the pointer is
// on it and also while its card is up, so the highlight lasts through the delay after the pointer
// has left. An empty optional equals no item.
bool ModelPickerViewModel::isHovered(const PickerRow& row) const
{
    if (row.kind != PickerRow::Kind::Remote)
        return false;
    if (m_form == Form::Quick)
        return m_hoverItemId == row.item.id;
    return m_hoverCandidate == row.item || m_showHoverItem == row.item;
}

QVariant ModelPickerViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const PickerRow& row = m_rows.at(index.row());
    using Kind = PickerRow::Kind;
    switch (role) {
    case Qt::DisplayRole:
        switch (row.kind) {
        case Kind::Header:
            return foundation::L(row.text);
        case Kind::Instance:
            return modelaccess::instanceDisplayName(row.instance);
        case Kind::Remote:
            return row.item.name;
        case Kind::Error:
            return row.text;
        case Kind::Loading:
            return foundation::L(QStringLiteral("picker_loading"));
        }
        return {};
    // Joins what the row shows into one spoken text, the name, then a comma and the badge if there
    // is one. The error row gets the retry hint instead, because choosing it retries.
    case Qt::AccessibleTextRole: {
        QString text = data(index, Qt::DisplayRole).toString();
        if (row.kind == Kind::Error)
            return text + QStringLiteral(", ") + foundation::L(QStringLiteral("picker_try_again"));
        const QString badge = data(index, BadgeRole).toString();
        if (!badge.isEmpty())
            text += QStringLiteral(", ") + badge;
        return text;
    }
    case KindRole:
        return int(row.kind);
    case ProviderRole:
        return row.kind == Kind::Instance ? row.instance.provider : row.item.provider;
    case SelectedRole:
        if (row.kind == Kind::Instance)
            return m_config.isInstanceSelected && m_config.isInstanceSelected(row.instance);
        if (row.kind == Kind::Remote)
            return m_config.isAccountSelected && m_config.isAccountSelected(row.item.provider, row.item.slug);
        return false;
    case HoveredRole:
        return isHovered(row);
    case BadgeRole:
        if (row.kind == Kind::Remote && row.item.needsSignIn)
            return foundation::L(QStringLiteral("登录"));
        if (row.kind == Kind::Instance && m_store) {
            // Asked while the list paints: never waits for the keychain, and never asks the user to
            // unlock it (looking is not asking); the row follows when the read ends. A key in the
            // locked keyring is said to be locked, chosen or not, as the chat and the instance's
            // sheet say it. Only a keyring that answered can tell that the instance has no token: one
            // that cannot be read now (broken, out of reach) may well hold it, and a read still on
            // its way may find it, so neither is said to be "not configured".
            const modelaccess::TokenLookup lookup = m_store->cachedToken(row.instance.id);
            if (lookup.status == modelaccess::TokenLookup::Status::KeyringLocked)
                return foundation::L(QStringLiteral("keyring_locked_badge"));
            // A token that was found but is empty counts as none. So a Missing or empty token
            // gives the badge on an unselected row and no badge on the selected one; every other
            // status falls through to the empty string.
            const bool known = lookup.status == modelaccess::TokenLookup::Status::Found
                || lookup.status == modelaccess::TokenLookup::Status::Missing;
            if (known && (!lookup.token || lookup.token->isEmpty()) && !data(index, SelectedRole).toBool())
                return foundation::L(QStringLiteral("not_configured"));
        }
        return QString();
    case BadgeTintRole:
        // The same test as for the badge text, so the locked badge and its gray tint appear
        // together.
        if (row.kind == Kind::Instance && m_store
            && m_store->cachedToken(row.instance.id).status
                == modelaccess::TokenLookup::Status::KeyringLocked)
            return QColor(Qt::gray);
        return row.kind == Kind::Instance ? QColor(0xff, 0x95, 0x00) : QColor(Qt::gray);
    // The raw key, not the translated text that DisplayRole returns, so headers can be told apart
    // in any language.
    case HeaderKeyRole:
        return row.kind == Kind::Header ? row.text : QString();
    case ItemIdRole:
        return row.kind == Kind::Instance ? row.instance.id : row.item.id;
    default:
        return {};
    }
}

Qt::ItemFlags ModelPickerViewModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return Qt::NoItemFlags;
    const PickerRow::Kind kind = m_rows.at(index.row()).kind;
    // The error row is its own retry, so the pointer and the keyboard reach it like a model.
    if (kind == PickerRow::Kind::Instance || kind == PickerRow::Kind::Remote
        || kind == PickerRow::Kind::Error)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::NoItemFlags;
}

// Announces the whole list, because a hover change usually touches two rows: the one left and the
// one entered.
void ModelPickerViewModel::refreshHoverRoles()
{
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), { HoveredRole });
}

// The sign-in marks are updated on the next turn of the event loop, with the manager as context,
// so this runs even if the picker is gone by then. A fetch starts only when there are no providers
// and none is running; reopening a filled picker does not load again.
void ModelPickerViewModel::appear()
{
    QPointer<ModelSelectionManager> manager = m_manager;
    QTimer::singleShot(0, manager, [manager] { updateSignedIn(manager); });
    if (manager && manager->providers().isEmpty() && !manager->isFetching())
        manager->refresh();
}

void ModelPickerViewModel::retry()
{
    // A refresh that already runs is joined, not doubled.
    if (m_manager)
        m_manager->refresh();
}

// Cancelling still lets both checks run shortly afterwards, so the candidate and the shown item
// must be cleared here: the show check then finds no candidate and the hide check no card.
void ModelPickerViewModel::disappear()
{
    cancelTask(m_hoverShowTask);
    cancelTask(m_hoverHideTask);
    m_hoverItemId.reset();
    m_hoverCandidate.reset();
    setShowHoverItem(std::nullopt);
    refreshHoverRoles();
}

// Finds the row by comparing whole items, so after a rebuild that moved the item the new row is
// returned, and -1 if the item has changed or gone.
int ModelPickerViewModel::showHoverRow() const
{
    if (!m_showHoverItem)
        return -1;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].kind == PickerRow::Kind::Remote && m_rows[i].item == *m_showHoverItem)
            return i;
    }
    return -1;
}

// Changes to the shown item go through here, so that the highlight and the signal follow. Setting
// the same value again does nothing, which keeps a repeated clear from signalling twice.
void ModelPickerViewModel::setShowHoverItem(std::optional<RemoteModelItem> item)
{
    if (item == m_showHoverItem)
        return;
    m_showHoverItem = std::move(item);
    refreshHoverRoles();
    Q_EMIT showHoverItemChanged();
}

// The check is stored in the task so that cancelTask() can still run it. Cancel a pending task
// before starting it again: the new id overwrites the old one, which could then no longer be
// cancelled. The task must be a member, as the callback writes through its address.
void ModelPickerViewModel::startTask(
    HoverTask& task, std::chrono::milliseconds delay, std::function<void()> check)
{
    task.check = check;
    HoverTask* slot = &task;
    task.id = scheduler().after(delay, this, [slot, check] {
        // The slot is freed before the check runs, so the check may start the task again. The
        // check itself is the lambda's own copy and survives the clearing.
        slot->id = 0;
        slot->check = nullptr;
        check();
    });
}

// Ends the delay, not the check: the check is scheduled again with no delay. Each check must
// therefore test the current state itself and not assume that its full delay has passed. Without a
// pending task nothing happens.
void ModelPickerViewModel::cancelTask(HoverTask& task)
{
    if (!task.id)
        return;
    scheduler().cancel(task.id);
    task.id = 0;
    std::function<void()> check = std::move(task.check);
    task.check = nullptr;
    scheduler().after(std::chrono::milliseconds(0), this, std::move(check));
}

void ModelPickerViewModel::hoverRow(int rowIndex, bool entered)
{
    if (rowIndex < 0 || rowIndex >= m_rows.size())
        return;
    const PickerRow& row = m_rows.at(rowIndex);
    if (m_form == Form::Quick) {
        if (row.kind == PickerRow::Kind::Instance) {
            if (entered)
                m_hoverItemId.reset();
        } else if (row.kind == PickerRow::Kind::Remote) {
            if (entered)
                m_hoverItemId = row.item.id;
            // The next row's enter may have come first: only our own hover is cleared.
            else if (m_hoverItemId == row.item.id)
                m_hoverItemId.reset();
        }
        // Quick is done here: it has no card and starts no delayed task.
        refreshHoverRoles();
        return;
    }

    // Entering a custom model's row asks for the detail panel to go at once. Headers, the error
    // row and the loading row have no hover effect.
    if (row.kind != PickerRow::Kind::Remote) {
        if (row.kind == PickerRow::Kind::Instance && entered)
            Q_EMIT detailPanelHideRequested();
        return;
    }
    // A copy, because a rebuild may replace the rows before the delay ends.
    const RemoteModelItem item = row.item;
    if (entered) {
        cancelTask(m_hoverHideTask);
        // Set in the same call that cancels the hide task, so the early hide check finds a
        // candidate and leaves the card up. Going from row A to row B, A's card thus stays until
        // B's show check replaces it.
        m_hoverCandidate = item;
        cancelTask(m_hoverShowTask);
        startTask(m_hoverShowTask, kCardShowDelay, [this, item] {
            if (m_hoverCandidate == item)
                setShowHoverItem(item);
        });
    } else {
        cancelTask(m_hoverShowTask);
        // Cleared in the same call that cancels the show task. If the pointer leaves before
        // kCardShowDelay is over, the early show check finds no candidate and no card appears.
        m_hoverCandidate.reset();
        cancelTask(m_hoverHideTask);
        startTask(m_hoverHideTask, kCardHideDelay, [this, item] {
            // Closes the card only if the pointer is on no account row and the card is still the
            // one of the row that was left.
            if (!m_hoverCandidate && m_showHoverItem == item) {
                setShowHoverItem(std::nullopt);
                if (m_showHoverDetail)
                    Q_EMIT detailPanelHideRequested();
            }
        });
    }
    refreshHoverRoles();
}

// Compares first, so a late dismissal of an earlier item's card does not clear the item shown now.
void ModelPickerViewModel::cardDismissed(const RemoteModelItem& item)
{
    if (m_showHoverItem == item)
        setShowHoverItem(std::nullopt);
}

// Handles a click or key on a row: the error row retries, an account model that needs it starts a
// sign-in, and other models are picked. Headers, the loading row and indexes out of range are
// ignored.
void ModelPickerViewModel::tapRow(int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= m_rows.size())
        return;
    // A copy, because a pick may change the data and rebuild the rows while this one is still in
    // use.
    const PickerRow row = m_rows.at(rowIndex);
    if (row.kind == PickerRow::Kind::Error) {
        retry();
        return;
    }
    if (row.kind != PickerRow::Kind::Instance && row.kind != PickerRow::Kind::Remote)
        return;

    if (row.kind == PickerRow::Kind::Remote && row.item.needsSignIn) {
        if (m_form == Form::Quick) {
            m_hoverItemId.reset();
            refreshHoverRoles();
        }
        // Nothing is picked and no panel is asked to close; the user picks again once signed in.
        beginSignIn(viewName(), QString::fromLatin1(kAuthRedirectURI), m_manager);
        return;
    }

    const InstancePick onPickInstance = m_config.onPickInstance;
    const RemotePick onPickRemote = m_config.onPickRemote;
    // Captures copies only, not the picker. A callback the host left unset means that the pick is
    // written as the default model.
    auto pick = [row, onPickInstance, onPickRemote] {
        if (row.kind == PickerRow::Kind::Instance) {
            if (onPickInstance)
                onPickInstance(row.instance);
            else
                writeDefaultInstance(row.instance);
        } else {
            if (onPickRemote)
                onPickRemote(row.item);
            else
                writeDefaultRemote(row.item);
        }
    };

    if (m_form == Form::Quick) {
        m_hoverItemId.reset();
        refreshHoverRoles();
        // The pick runs after this click is handled and to its end, also when the host closes the
        // picker on the way: it holds copies of the host's callbacks, never the picker.
        const std::function<void()> onDismiss = m_onDismiss;
        // The application is the context, not this object, which would take the pending pick with
        // it when destroyed. The pick comes before the dismissal.
        QTimer::singleShot(0, QCoreApplication::instance(), [pick, onDismiss] {
            pick();
            if (onDismiss)
                onDismiss();
        });
        return;
    }

    // Popover picks inside the click itself. The member read afterwards needs this object, so it
    // must still exist when the host's callback returns.
    pick();
    if (m_showHoverDetail)
        Q_EMIT closePanelsRequested();
}

} // namespace velmora::pickers
