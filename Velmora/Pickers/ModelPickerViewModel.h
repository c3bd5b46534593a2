#pragma once

#include "Platform/Desktop/Scheduler.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Pickers/PickerRows.h"

#include <QAbstractListModel>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

namespace velmora::pickers {

// The headless state of a model picker list: its rows (a list model for the delegate-drawn view),
// check marks and badges, the hover rules, picks and the sign-in a tap may start.
//
// Two forms share it. `Quick` (the quick picker of the input bar, the bot editor and the settings):
// the hovered row follows the pointer at once; a pick runs on the next turn of the loop and then
// calls `onDismiss`. `Popover` (the picker popover and its floating panel): a detail card opens 80 ms
// after the pointer settles on an account row and goes 120 ms after it left; with `showHoverDetail`
// a pick asks the floating panels to close (`closePanelsRequested`).
class ModelPickerViewModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Form { Quick, Popover };
    enum Role {
        KindRole = Qt::UserRole + 1, // PickerRow::Kind as int
        ProviderRole, // provider id of the row's instance or model
        SelectedRole, // the check mark
        HoveredRole, // the hover tint
        BadgeRole, // badge text (localized), empty for none
        BadgeTintRole, // QColor of the badge
        HeaderKeyRole, // a header's localization key
        ItemIdRole, // the instance's or the model's id
    };
    static constexpr std::chrono::milliseconds kCardShowDelay { 80 };
    static constexpr std::chrono::milliseconds kCardHideDelay { 120 };

    // Null manager or store: the shared ones; null scheduler: the main loop's timers.
    ModelPickerViewModel(Form form, PickerConfig config,
        modelaccess::ModelSelectionManager* manager = nullptr, modelaccess::ProviderStore* store = nullptr,
        desktop::Scheduler* scheduler = nullptr, QObject* parent = nullptr);
    ~ModelPickerViewModel() override;

    Form form() const { return m_form; }
    QString viewName() const;
    modelaccess::ModelSelectionManager* manager() const { return m_manager; }

    // Replaces predicates and picks (a new show of the floating panel).
    void setConfig(PickerConfig config);
    bool showHoverDetail() const { return m_showHoverDetail; }
    void setShowHoverDetail(bool on) { m_showHoverDetail = on; }
    // Quick form: called after a pick so that the host closes its popover.
    void setOnDismiss(std::function<void()> onDismiss) { m_onDismiss = std::move(onDismiss); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Instance and account-model rows can be chosen, and the error row tried again; only these take
    // the keyboard's cursor.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    const QList<PickerRow>& rows() const { return m_rows; }

    // The picker was shown: updates the signed-in state, and loads the catalogue when it is empty
    // and not loading.
    void appear();
    // The picker was hidden (or opened anew): pending card delays are dropped, nothing is hovered.
    void disappear();

    // The pointer entered (true) or left (false) the row.
    void hoverRow(int row, bool entered);
    // Quick form: the id of the account row under the pointer.
    const std::optional<QString>& hoverItemId() const { return m_hoverItemId; }
    // Popover form: the account row under the pointer, and the one whose detail card is shown.
    const std::optional<modelaccess::RemoteModelItem>& hoverCandidate() const { return m_hoverCandidate; }
    const std::optional<modelaccess::RemoteModelItem>& showHoverItem() const { return m_showHoverItem; }
    int showHoverRow() const;
    // The card of `item` was dismissed by its own panel (Escape): it alone goes.
    void cardDismissed(const modelaccess::RemoteModelItem& item);

    // A click on the row: a pick, the sign-in for an account model that needs it, or, on the row
    // that says why the catalogue could not be loaded, another try.
    void tapRow(int row);
    // Loads the catalogue again (the error row's "Try Again").
    void retry();

Q_SIGNALS:
    void showHoverItemChanged();
    // A pick in the floating panel: the panels close.
    void closePanelsRequested();
    // Popover form: any hover detail should go (the pointer entered a custom model's row, or a card
    // closed on its own while the picker floats in its panel).
    void detailPanelHideRequested();

private:
    void rebuild();
    void refreshHoverRoles();
    void setShowHoverItem(std::optional<modelaccess::RemoteModelItem> item);
    bool isHovered(const PickerRow& row) const;
    // A pending card delay. Cancelling one still runs its check, on the next turn of the loop: the
    // state it tests has moved on by then, which is what keeps a cancelled delay harmless.
    struct HoverTask {
        desktop::Scheduler::TimerId id = 0;
        std::function<void()> check;
    };
    void startTask(HoverTask& task, std::chrono::milliseconds delay, std::function<void()> check);
    void cancelTask(HoverTask& task);
    desktop::Scheduler& scheduler() const;

    Form m_form;
    PickerConfig m_config;
    QPointer<modelaccess::ModelSelectionManager> m_manager;
    QPointer<modelaccess::ProviderStore> m_store;
    desktop::Scheduler* m_scheduler;
    bool m_showHoverDetail = false;
    std::function<void()> m_onDismiss;
    QList<PickerRow> m_rows;
    std::optional<QString> m_hoverItemId;
    std::optional<modelaccess::RemoteModelItem> m_hoverCandidate;
    std::optional<modelaccess::RemoteModelItem> m_showHoverItem;
    HoverTask m_hoverShowTask;
    HoverTask m_hoverHideTask;
};

} // namespace velmora::pickers
