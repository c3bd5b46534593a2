/*
 * Shows a dialog that lists the catalogue's models as templates, the recommended ones first, and
 * passes the chosen one to a callback. The manager owns the data: its provider and model signals
 * run rebuild(), which makes the rows anew, while its fetching and error signals run
 * refreshStatus() alone. Showing the dialog starts a fetch if the catalogue is empty, and the
 * results arrive through those same signals. Choosing a row does not close the dialog; that is
 * left to the callback.
 */
#include "Velmora/Settings/RemoteModelTemplatePicker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QCoroTask>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::settings {

using foundation::L;
using modelaccess::RemoteModelItem;

namespace {

// Starts a refresh that the caller need not wait for: a QCoro task runs at once up to its first
// suspension and goes on even if the returned task is dropped. The pointer is taken by value so
// that it lives in the coroutine, and the manager is not touched after the wait.
QCoro::Task<void> refreshIn(QPointer<modelaccess::ModelSelectionManager> manager)
{
    if (!manager)
        co_return;
    auto refresh = manager->refresh();
    co_await std::move(refresh);
}

// Draws the icon once for normal and once for double density screens, so QIcon can pick a sharp
// one. For size 18 the pixmaps are 18 and 36 pixels wide.
QIcon providerIcon(const QString& provider, int size)
{
    QIcon icon;
    for (const qreal ratio : { 1.0, 2.0 }) {
        QPixmap pixmap(QSize(size, size) * ratio);
        // With the ratio set the painter works in logical units, so the same 0 to size rectangle
        // fills both pixmaps.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        pickers::paintProviderIcon(&painter, QRect(0, 0, size, size), provider);
        // Painting has to be finished before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

// Splits the catalogue in two while keeping the order of the providers and of the models within
// each. A model whose recommended flag is unset counts as not recommended.
TemplateGroups groupTemplates(const modelaccess::ModelSelectionManager& manager)
{
    TemplateGroups groups;
    for (const QString& provider : manager.providers()) {
        const auto found = manager.modelsByProvider().constFind(provider);
        // The provider list and the model map are announced by separate signals, so a provider
        // without an entry is passed over.
        if (found == manager.modelsByProvider().constEnd())
            continue;
        for (const RemoteModelItem& item : *found)
            (item.recommended.value_or(false) ? groups.recommended : groups.others).append(item);
    }
    return groups;
}

RemoteModelTemplatePicker::RemoteModelTemplatePicker(modelaccess::ModelSelectionManager& manager,
    int resetKey, std::function<void(const RemoteModelItem&)> onPick, QWidget* parent)
    : QDialog(parent)
    , m_manager(manager)
    , m_resetKey(resetKey)
    , m_onPick(std::move(onPick))
    , m_rows(new QVBoxLayout)
    , m_close(new QToolButton)
    , m_statusBox(new QWidget)
    , m_status(new QLabel)
    , m_retry(new QPushButton(L(QStringLiteral("picker_try_again"))))
{
    setWindowTitle(L(QStringLiteral("选择模型模板")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 560);
    widgets::fitMinimumSizeToScreen(this);

    auto* title = new QLabel(L(QStringLiteral("选择模型模板")));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(12, 12, 12, 12);
    titleRow->addWidget(title, 1);
    m_close->setIcon(widgets::symbolIcon(QStringLiteral("xmark.circle.fill")));
    m_close->setAutoRaise(true);
    m_close->setAccessibleName(L(QStringLiteral("close_sheet")));
    m_close->setToolTip(L(QStringLiteral("close_sheet")) + QStringLiteral(" (Esc)"));
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(m_close);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 8, 0, 8);
    contentLayout->setSpacing(0);
    m_rows->setSpacing(0);
    auto* statusLayout = new QVBoxLayout(m_statusBox);
    statusLayout->setContentsMargins(10, 8, 10, 8);
    statusLayout->setSpacing(6);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    statusLayout->addWidget(m_status);
    statusLayout->addWidget(m_retry, 0, Qt::AlignLeft);
    connect(m_retry, &QPushButton::clicked, this, [this] { refreshIn(&m_manager); });
    contentLayout->addWidget(m_statusBox);
    contentLayout->addLayout(m_rows);
    contentLayout->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(titleRow);
    layout->addWidget(divider);
    layout->addWidget(scroll, 1);

    // The two signals of each pair have the same type, which is what lets one loop connect both.
    for (auto signal : { &modelaccess::ModelSelectionManager::providersChanged,
             &modelaccess::ModelSelectionManager::modelsByProviderChanged })
        connect(&m_manager, signal, this, &RemoteModelTemplatePicker::rebuild);
    for (auto signal : { &modelaccess::ModelSelectionManager::isFetchingChanged,
             &modelaccess::ModelSelectionManager::errorMessageChanged })
        connect(&m_manager, signal, this, &RemoteModelTemplatePicker::refreshStatus);
    // Comes after the widgets are laid out, because it fills m_rows and, through refreshStatus(),
    // sets the status box.
    rebuild();
}

// The status is about an empty list only: as soon as there is one template, the box is hidden even
// during a fetch or after an error. A running fetch goes before an older error, so pressing the
// retry button replaces the error with the loading text and hides the button.
void RemoteModelTemplatePicker::refreshStatus()
{
    // An empty list says why it is empty: loading, or the catalogue's error with another try.
    const TemplateGroups groups = groupTemplates(m_manager);
    const bool empty = groups.recommended.isEmpty() && groups.others.isEmpty();
    QString text;
    if (empty && m_manager.isFetching())
        text = L(QStringLiteral("picker_loading"));
    else if (empty && m_manager.errorMessage())
        text = *m_manager.errorMessage();
    m_status->setText(text);
    m_retry->setVisible(empty && !m_manager.isFetching() && m_manager.errorMessage().has_value());
    m_statusBox->setVisible(!text.isEmpty());
}

void RemoteModelTemplatePicker::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    loadIfNeeded();
}

// Runs each time the dialog is shown. A filled catalogue is used as it is, and a fetch already
// under way is not started twice.
void RemoteModelTemplatePicker::loadIfNeeded()
{
    if (m_manager.providers().isEmpty() && !m_manager.isFetching())
        refreshIn(&m_manager);
}

void RemoteModelTemplatePicker::rebuild()
{
    // takeAt() hands over the layout item but not its widget, so both are deleted here, the widget
    // first because it is reached through the item.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const TemplateGroups groups = groupTemplates(m_manager);
    const int iconSize = 18;
    auto addGroup = [this, iconSize](const QString& header, int top, const QList<RemoteModelItem>& items) {
        // An empty group leaves out its heading too.
        if (items.isEmpty())
            return;
        auto* label = new QLabel(header);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setContentsMargins(10, top, 10, 4);
        m_rows->addWidget(label);
        for (const RemoteModelItem& item : items) {
            auto* row = new QPushButton(providerIcon(item.provider, iconSize), item.name);
            row->setFlat(true);
            widgets::ringFocusOf(row);
            row->setIconSize(QSize(iconSize, iconSize));
            row->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 10px;"));
            // The model is copied into the handler, as the groups it comes from are gone once
            // rebuild() returns.
            connect(row, &QPushButton::clicked, this, [this, item] {
                if (m_onPick)
                    m_onPick(item);
            });
            m_rows->addWidget(row);
        }
    };
    addGroup(L(QStringLiteral("推荐")), 6, groups.recommended);
    // The larger top margin, 10 against 6, sets the second group apart from the first.
    addGroup(L(QStringLiteral("全部模型")), 10, groups.others);
    // The rows and the status depend on the same data, so a change of the catalogue also has to
    // settle whether the status box is still needed.
    refreshStatus();
}

} // namespace velmora::settings
