/*
 * Builds a settings page with the default model on top, the custom instances below it and the
 * catalogue's account models last. The view holds no list of models itself: it asks
 * ProvidersSettingsModel, whose changed() leads to rebuild(), which reads the model again and
 * replaces both row lists whole. hoverChanged() takes a lighter path through revealHovered(),
 * which updates buttons in the rows that already stand. Clicks go back to the model or open a
 * picker, popover or editor. Buttons are found again by object names made of a prefix and an id,
 * so rebuild() and the button getters depend on the same spelling.
 */
#include "Velmora/Settings/ProvidersSettingsView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ProgressIndicator.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/GateBadge.h"
#include "Velmora/Pickers/ModelDetailFormat.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Pickers/QuickModelPickerView.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/RemoteModelTemplatePicker.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace velmora::settings {

using foundation::L;
using foundation::LF;
using modelaccess::CustomModelInstance;
using modelaccess::RemoteModelItem;

namespace {

// The colour is given as a palette role rather than a fixed value, so the label follows the
// palette of the widget it ends up in. It has no parent yet; the layout it is added to gives it
// one.
QLabel* smallLabel(const QString& text, QPalette::ColorRole role = QPalette::PlaceholderText)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    // Scales whatever size the label starts with: 10 points become 8.
    font.setPointSizeF(font.pointSizeF() * 0.8);
    label->setFont(font);
    label->setForegroundRole(role);
    return label;
}

QPushButton* borderless(const QString& text)
{
    auto* button = new QPushButton(text);
    button->setFlat(true);
    // A flat button shows no focus of its own.
    widgets::ringFocusOf(button);
    return button;
}

// The default model's control: a plain label, the model's name and a small chevron, inside a thin
// grey rounded outline, so that it reads as a value that opens a list rather than as a push button.
class DefaultModelButton final : public QPushButton {
public:
    DefaultModelButton()
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // The parts add up from left to right as paintEvent() lays them out, so both must change
    // together. With a 100 pixel name and a 16 pixel font height the chevron is 12 wide, giving 6
    // + 100 + 4 + 8 + 12 + 6 = 136 by 2 + 16 + 2 = 20. The size policy is Fixed, so a layout gives
    // the button this size and a longer name widens it.
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // A few pixels to spare, so that rounding never elides a name that was measured to fit.
        const int width
            = kPaddingX + metrics.horizontalAdvance(text()) + 4 + kSpacing + chevronSide() + kPaddingX;
        const int height = kPaddingY + std::max(metrics.height(), chevronSide()) + kPaddingY;
        return QSize(width, height);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Paints the whole button without the base class, so the pressed, disabled and focused looks
    // must all be produced here.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Held down it dims, as plain buttons do.
        if (isDown())
            painter.setOpacity(0.6);
        QColor outline(Qt::gray);
        outline.setAlphaF(0.2);
        QPainterPath path;
        // Half a pixel inwards puts the one pixel pen on pixel centres, which keeps the line sharp
        // and inside the widget.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
        painter.setPen(QPen(outline, 1));
        painter.drawPath(path);

        // Chosen between Active and Disabled alone, so the ink does not change when the window
        // loses activation. The name and the chevron share it.
        const QColor ink
            = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
        const int side = chevronSide();
        // For the 136 by 20 button of the sizeHint() example the content runs from x 6 to 129, the
        // chevron starts at 129 + 1 - 12 = 118, and the label gets 118 - 8 - 6 = 104 pixels: the
        // name's 100 and the 4 to spare. The + 1 is there because QRect::right() is the last
        // column inside the rectangle, not the one after it.
        const QRect content = rect().adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY);
        const QRect chevron(content.right() + 1 - side, content.center().y() - side / 2, side, side);
        const QRect label(
            content.left(), content.top(), chevron.left() - kSpacing - content.left(), content.height());
        painter.setPen(ink);
        // Eliding matters only if the button is made narrower than its hint; the name then ends in
        // an ellipsis before it reaches the chevron.
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
            fontMetrics().elidedText(text(), Qt::ElideRight, label.width()));
        painter.drawPixmap(chevron,
            widgets::symbolPixmap(QStringLiteral("chevron.down"), chevron.size(), devicePixelRatioF(), ink));
        // The base class is not asked to paint, so the style's focus frame is drawn by hand.
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }

private:
    static constexpr int kPaddingX = 6;
    static constexpr int kPaddingY = 2;
    static constexpr int kSpacing = 8;
    static constexpr qreal kRadius = 6;

    // The chevron is a small, heavy mark beside the name: three quarters of the text's height.
    int chevronSide() const { return std::max(8, fontMetrics().height() * 3 / 4); }
};

// A list row that tells the page when the pointer enters or leaves it.
class HoverRow final : public QWidget {
public:
    // The callback is called without a check, so it must not be empty.
    explicit HoverRow(std::function<void(bool entered)> onHover)
        : m_onHover(std::move(onHover))
    {
    }

protected:
    // Qt sends no leave to a parent when the pointer moves onto one of its children, so the row
    // still counts as hovered while the pointer is over its buttons.
    void enterEvent(QEnterEvent* event) override
    {
        QWidget::enterEvent(event);
        m_onHover(true);
    }
    void leaveEvent(QEvent* event) override
    {
        QWidget::leaveEvent(event);
        m_onHover(false);
    }

private:
    std::function<void(bool)> m_onHover;
};

// "设为默认": always in its row's layout and in the tab chain, so the keyboard reaches it, but drawn
// only while its row is under the pointer or it has the focus.
class RevealedButton final : public QPushButton {
public:
    // The row id is kept beside the button so that revealHovered() can compare it with the hovered
    // id without taking the object name apart.
    RevealedButton(const QString& text, QString rowId)
        : QPushButton(text)
        , m_rowId(std::move(rowId))
    {
        setFlat(true);
        widgets::ringFocusOf(this);
    }

    const QString& rowId() const { return m_rowId; }
    // Two independent reasons to be drawn: the pointer leaving the row does not hide a button that
    // has the focus, and losing the focus does not hide one whose row is hovered.
    bool isShown() const { return m_revealed || hasFocus(); }
    void setRevealed(bool revealed)
    {
        // A hover change is passed to the buttons of both lists, and most of them keep their
        // state; these are not repainted.
        if (m_revealed == revealed)
            return;
        m_revealed = revealed;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Skipping the paint leaves the button's place empty but keeps its size in the layout, so
        // nothing in the row moves when it appears.
        if (isShown())
            QPushButton::paintEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override
    {
        QPushButton::focusInEvent(event);
        // isShown() depends on the focus as well as on the hover, so a focus change has to
        // repaint; the same holds when the focus goes.
        update();
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        QPushButton::focusOutEvent(event);
        update();
    }

private:
    QString m_rowId;
    bool m_revealed = false;
};

} // namespace

ProvidersSettingsView::ProvidersSettingsView(QWidget* parent)
    : ProvidersSettingsView(modelaccess::ProviderStore::shared(),
        modelaccess::ModelSelectionManager::shared(), modelaccess::authClient(), parent)
{
}

// Builds the fixed frame of the page once; later changes touch texts, visibility and the two
// slots. The initialisers run in the order the members are declared, and the popover needs
// m_defaultButton to exist already, so those two members must stay in that order.
ProvidersSettingsView::ProvidersSettingsView(modelaccess::ProviderStore& store,
    modelaccess::ModelSelectionManager& manager, betterauth::BetterAuthClient& client, QWidget* parent)
    : QWidget(parent)
    , m_model(new ProvidersSettingsModel(store, manager, client, this))
    , m_defaultButton(new DefaultModelButton)
    , m_popover(new widgets::AnchoredPopover(m_defaultButton, this))
    , m_error(new QLabel)
    , m_defaultMissingNote(smallLabel(L(QStringLiteral("default_model_missing_note")), QPalette::WindowText))
    , m_removalStatus(new QWidget)
    , m_instancesSlot(new QVBoxLayout)
    , m_accountSlot(new QVBoxLayout)
{
    // Named by its label: its text is the model it holds, which a screen reader hears as the value.
    m_defaultButton->setAccessibleName(L(QStringLiteral("默认模型")));
    m_popover->setPreferredDirection(widgets::AnchoredPopoverDirection::Above);
    m_popover->setEdgeInset(8);
    m_popover->setCornerRadius(12);
    m_popover->setLevel(widgets::AnchoredPopover::PopUpMenuLevel);
    m_popover->setCanBecomeKey(true);
    connect(m_defaultButton, &QPushButton::clicked, this, &ProvidersSettingsView::toggleDefaultPicker);

    auto* defaultBox = new QGroupBox;
    auto* defaultColumn = new QVBoxLayout(defaultBox);
    auto* defaultRow = new QHBoxLayout;
    auto* defaultLabel = new QLabel(L(QStringLiteral("默认模型")));
    defaultLabel->setBuddy(m_defaultButton);
    defaultRow->addWidget(defaultLabel);
    defaultRow->addStretch(1);
    defaultRow->addWidget(m_defaultButton);
    defaultColumn->addLayout(defaultRow);
    // Hidden to begin with; rebuild() decides from the model whether the note is shown.
    m_defaultMissingNote->setWordWrap(true);
    m_defaultMissingNote->hide();
    defaultColumn->addWidget(m_defaultMissingNote);

    auto* instancesBox = new QGroupBox(L(QStringLiteral("我的模型实例")));
    auto* instancesLayout = new QVBoxLayout(instancesBox);
    // The slot holds one widget, the box of rows, which rebuild() swaps. The add buttons, the
    // error and the removal status sit outside it, so they survive a rebuild and stay below the
    // rows.
    instancesLayout->addLayout(m_instancesSlot);
    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(12);
    auto* fromTemplate = new QPushButton(L(QStringLiteral("从模型模板添加")));
    auto* custom = new QPushButton(L(QStringLiteral("添加自定义模型")));
    connect(fromTemplate, &QPushButton::clicked, this, &ProvidersSettingsView::addFromTemplate);
    connect(custom, &QPushButton::clicked, this, &ProvidersSettingsView::addCustom);
    addRow->addWidget(fromTemplate);
    addRow->addWidget(custom);
    addRow->addStretch(1);
    instancesLayout->addLayout(addRow);
    m_error->setWordWrap(true);
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xd7, 0x00, 0x15));
    m_error->setPalette(errorPalette);
    m_error->hide();
    instancesLayout->addWidget(m_error);
    // While a deletion waits for the keyring (its unlock prompt, perhaps).
    auto* removalRow = new QHBoxLayout(m_removalStatus);
    removalRow->setContentsMargins(0, 0, 0, 0);
    removalRow->addWidget(new widgets::ProgressIndicator, 0, Qt::AlignVCenter);
    removalRow->addWidget(new QLabel(L(QStringLiteral("token_removing"))), 1);
    m_removalStatus->hide();
    instancesLayout->addWidget(m_removalStatus);
    // The instances are chosen in the model pickers, under their "customize" section: the note names
    // that section as the pickers head it.
    auto* footer = smallLabel(
        LF(QStringLiteral(
               "你可以创建多个自定义模型实例，它们会出现在‘我的模型’里供选择。Token 将安全存储在钥匙串。"),
            { L(QStringLiteral("customize")) }));
    footer->setWordWrap(true);

    auto* accountBox = new QGroupBox(L(QStringLiteral("账户模型")));
    auto* accountLayout = new QVBoxLayout(accountBox);
    // As with the instances, an inner layout marks the place where rebuild() puts the new box of
    // rows.
    accountLayout->addLayout(m_accountSlot);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(defaultBox);
    layout->addWidget(instancesBox);
    layout->addWidget(footer);
    layout->addWidget(accountBox);
    layout->addStretch(1);

    connect(m_model, &ProvidersSettingsModel::changed, this, &ProvidersSettingsView::rebuild);
    connect(m_model, &ProvidersSettingsModel::hoverChanged, this, &ProvidersSettingsView::revealHovered);
    // The first rebuild() fills the slots from what the model knows now. appear() comes last, so
    // that a changed() raised by it finds the layouts and connections in place.
    rebuild();
    m_model->appear();
}

// Refreshes the whole page from the model. The order matters: the focused button's name is noted
// while the old rows still stand, then the new rows are built, the old ones are taken out, and the
// focus is handed on once the new ones are in place and shown.
void ProvidersSettingsView::rebuild()
{
    m_defaultButton->setText(m_model->defaultModelLabel());
    m_defaultButton->setAccessibleDescription(m_model->defaultModelLabel());
    m_defaultMissingNote->setVisible(m_model->defaultModelMissing());
    // A keyboard user who pressed a row's button keeps the focus on that button in the new rows.
    QString focusedName;
    if (QWidget* focused = QApplication::focusWidget()) {
        // Only a focus inside the two row lists is remembered. The name stays empty when the focus
        // is elsewhere, and then no focus is moved, so a rebuild does not take it from another
        // control.
        for (QWidget* old : { m_instances.data(), m_accountModels.data() }) {
            if (old && old->isAncestorOf(focused))
                focusedName = focused->objectName();
        }
    }
    QWidget* instances = buildInstances();
    QWidget* account = buildAccountModels();
    // The old rows may hold the button whose click caused this rebuild.
    for (QWidget* old : { m_instances.data(), m_accountModels.data() }) {
        if (!old)
            continue;
        // Losing its parent takes the old box out of its slot's layout at once, while
        // deleteLater() leaves the object alive until control is back in the event loop, after the
        // click handler has returned.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    // From here the button getters search the new rows, even though the old ones may not be
    // deleted yet.
    m_instances = instances;
    m_accountModels = account;
    m_instancesSlot->addWidget(instances);
    m_accountSlot->addWidget(account);
    // Shown now rather than on the next turn of the loop, so the page never draws empty sections.
    instances->show();
    account->show();
    if (!focusedName.isEmpty()) {
        // A button the row no longer has ("设为默认" of the row just made the default) hands the
        // focus to the row's "编辑".
        const QString rowEdit = QStringLiteral("edit:") + focusedName.section(QLatin1Char(':'), 1);
        for (QWidget* rows : { instances, account }) {
            auto* again = rows->findChild<QWidget*>(focusedName);
            // The same button is tried first, then the row's edit button when that one is gone or
            // disabled. A row that is being removed has both disabled and a deleted row has
            // neither, so no focus is set for them.
            if (!again || !again->isEnabled())
                again = rows->findChild<QWidget*>(rowEdit);
            if (again && again->isEnabled())
                again->setFocus(Qt::OtherFocusReason);
        }
    }
    refreshRemoval();
}

// Copies the model's removal state to the two widgets under the instances. An empty error text
// means there is no error and hides its label.
void ProvidersSettingsView::refreshRemoval()
{
    m_error->setText(m_model->removalError());
    m_error->setVisible(!m_model->removalError().isEmpty());
    m_removalStatus->setVisible(m_model->removing());
}

// Returns a new box with one row per instance, in the store's order. The box has no parent;
// rebuild() hands it to the slot's layout, which gives it one. With no instances the box is simply
// empty.
QWidget* ProvidersSettingsView::buildInstances()
{
    auto* box = new QWidget;
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    for (const CustomModelInstance& instance : m_model->store().providers()) {
        const QString id = instance.id;
        // The id is copied and the model is held weakly, because the row can still receive a leave
        // event when the model is already gone, for instance while the page is being torn down.
        auto* rowWidget = new HoverRow([model = QPointer(m_model), id](bool entered) {
            if (model)
                model->hoverCustom(id, entered);
        });
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        names->addWidget(new QLabel(instance.name));
        // An instance without an address gets the name alone, with no blank second line.
        if (!instance.baseURL.isEmpty())
            names->addWidget(smallLabel(instance.baseURL));
        row->addLayout(names);
        // Said where the instance is listed, as the chat and the pickers say it.
        if (m_model->keyLocked(instance.id)) {
            auto* locked = new pickers::GateBadge(L(QStringLiteral("keyring_locked_badge")), Qt::gray);
            locked->setObjectName(QStringLiteral("locked:") + instance.id);
            // The badge says only that the key is locked; the reason kept with the cached token
            // goes into the tooltip.
            locked->setToolTip(LF(QStringLiteral("token_unreadable_format"),
                { m_model->store().cachedToken(instance.id).keyringReason }));
            row->addWidget(locked, 0, Qt::AlignVCenter);
        }
        row->addStretch(1);
        // The default's row shows that it is, in the place of a "设为默认" with nothing left to do.
        if (m_model->isDefaultInstance(instance.id)) {
            row->addWidget(smallLabel(L(QStringLiteral("默认"))));
        } else {
            auto* makeDefault = new RevealedButton(L(QStringLiteral("设为默认")), id);
            // makeDefaultButton() looks for exactly this name, and rebuild() takes the id from it
            // to find the row's edit button.
            makeDefault->setObjectName(QStringLiteral("makeDefault:") + instance.id);
            // A rebuild can happen while the pointer rests on a row, so the new button takes its
            // state from the model instead of waiting for the next hover change.
            makeDefault->setRevealed(m_model->hoveredCustomId() == id);
            // An instance that cannot be the default keeps its button, disabled, and the model
            // supplies the tooltip for either case.
            const bool usable = m_model->canMakeDefault(instance.id);
            makeDefault->setEnabled(usable);
            makeDefault->setToolTip(m_model->makeDefaultHelp(instance.id));
            // The handlers of a row hold copies of the instance or its id, so they do not depend
            // on the loop variable or on the store's list staying as it was. Picking a row
            // therefore passes on the instance as it was when the row was built.
            connect(makeDefault, &QPushButton::clicked, this,
                [this, instance] { m_model->selectDefaultInstance(instance); });
            row->addWidget(makeDefault);
        }
        auto* editButton = borderless(L(QStringLiteral("编辑")));
        editButton->setObjectName(QStringLiteral("edit:") + instance.id);
        auto* deleteButton = borderless(L(QStringLiteral("delete")));
        deleteButton->setObjectName(QStringLiteral("delete:") + instance.id);
        connect(editButton, &QPushButton::clicked, this, [this, instance] { edit(instance); });
        connect(deleteButton, &QPushButton::clicked, this, [this, id] { m_model->removeInstance(id); });
        row->addWidget(editButton);
        row->addWidget(deleteButton);
        // The row is on its way out: nothing more to do with it until the keyring has answered.
        if (m_model->isRemoving(id)) {
            for (QPushButton* button : rowWidget->findChildren<QPushButton*>())
                button->setEnabled(false);
        }
        rows->addWidget(rowWidget);
    }
    return box;
}

// Returns a new box with a heading per provider and the provider's models under it, in the
// manager's order. Like buildInstances(), it leaves the parent to the slot's layout.
QWidget* ProvidersSettingsView::buildAccountModels()
{
    auto* box = new QWidget;
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    const auto& manager = m_model->manager();
    // Without providers the box shows one thing at most: a busy bar during a fetch, otherwise the
    // error if there is one, otherwise nothing. Once there are providers, neither the bar nor the
    // error is shown here.
    if (manager.providers().isEmpty()) {
        if (manager.isFetching()) {
            auto* progress = new QProgressBar;
            // An empty range makes the bar show activity without a percentage.
            progress->setRange(0, 0);
            progress->setMaximumWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * 8);
            rows->addWidget(progress);
        } else if (manager.errorMessage()) {
            auto* error = new QLabel(*manager.errorMessage());
            error->setWordWrap(true);
            error->setForegroundRole(QPalette::PlaceholderText);
            rows->addWidget(error);
        }
    }
    const bool signedIn = m_model->signedIn();
    for (const QString& provider : manager.providers()) {
        auto* header = new QLabel(pickers::capitalizedProvider(provider));
        header->setForegroundRole(QPalette::PlaceholderText);
        rows->addWidget(header);
        // value() gives an empty list for a provider that has no entry, so such a provider shows
        // its heading with no rows.
        for (const RemoteModelItem& item : manager.modelsByProvider().value(provider)) {
            auto* rowWidget = new HoverRow([model = QPointer(m_model), id = item.id](bool entered) {
                if (model)
                    model->hoverRemote(id, entered);
            });
            auto* row = new QHBoxLayout(rowWidget);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(new QLabel(item.name));
            row->addStretch(1);
            if (m_model->isDefaultRemote(item)) {
                row->addWidget(smallLabel(L(QStringLiteral("默认"))));
            } else {
                auto* makeDefault = new RevealedButton(L(QStringLiteral("设为默认")), item.id);
                // The prefix differs from the one in the instance rows, so that rebuild(), which
                // searches both boxes for the focused name, does not confuse a model with an
                // instance of the same id.
                makeDefault->setObjectName(QStringLiteral("makeDefaultRemote:") + item.id);
                makeDefault->setRevealed(m_model->hoveredRemoteId() == item.id);
                connect(makeDefault, &QPushButton::clicked, this,
                    [this, item] { m_model->selectDefaultRemote(item); });
                row->addWidget(makeDefault);
            }
            // Being signed out adds a badge to the row but leaves its button enabled.
            if (!signedIn)
                row->addWidget(new pickers::GateBadge(L(QStringLiteral("登录")), Qt::gray));
            rows->addWidget(rowWidget);
        }
    }
    return box;
}

// The getters search the current box by object name. They return null before the first rebuild,
// for an unknown id, and here also for the default's row, which has a label in place of the
// button.
QPushButton* ProvidersSettingsView::makeDefaultButton(const QString& id) const
{
    return m_instances ? m_instances->findChild<QPushButton*>(QStringLiteral("makeDefault:") + id) : nullptr;
}

QPushButton* ProvidersSettingsView::remoteMakeDefaultButton(const QString& id) const
{
    return m_accountModels
        ? m_accountModels->findChild<QPushButton*>(QStringLiteral("makeDefaultRemote:") + id)
        : nullptr;
}

// isVisible() alone is not enough, since a button that is not revealed is still a visible widget
// that merely paints nothing. The cast gives null for a null pointer and for other buttons, and
// the answer is then false.
bool ProvidersSettingsView::showsMakeDefault(const QPushButton* button)
{
    const auto* revealed = dynamic_cast<const RevealedButton*>(button);
    return revealed && revealed->isVisible() && revealed->isShown();
}

// Updates the buttons in place on a hover change. A rebuild here would replace the row under the
// pointer each time the pointer crossed one.
void ProvidersSettingsView::revealHovered()
{
    for (QWidget* rows : { m_instances.data(), m_accountModels.data() }) {
        if (!rows)
            continue;
        const std::optional<QString>& hovered
            = rows == m_instances ? m_model->hoveredCustomId() : m_model->hoveredRemoteId();
        // The buttons have no meta-object of their own: findChildren would hand out every button.
        for (QPushButton* button : rows->findChildren<QPushButton*>()) {
            // The hovered id is optional: when no row is hovered it equals no row id, and the
            // buttons of that list are all told to hide.
            if (auto* revealed = dynamic_cast<RevealedButton*>(button))
                revealed->setRevealed(hovered == revealed->rowId());
        }
    }
}

QPushButton* ProvidersSettingsView::editButton(const QString& id) const
{
    return m_instances ? m_instances->findChild<QPushButton*>(QStringLiteral("edit:") + id) : nullptr;
}

QPushButton* ProvidersSettingsView::deleteButton(const QString& id) const
{
    return m_instances ? m_instances->findChild<QPushButton*>(QStringLiteral("delete:") + id) : nullptr;
}

void ProvidersSettingsView::addCustom()
{
    openEditor(ProvidersSettingsModel::newInstance(), ProviderEditorModel::Origin::New);
}

// Opens a fresh picker for each call, with a new reset key, and closes one that is still open. The
// choice goes on to the editor as a new instance, so nothing is saved by choosing a template.
void ProvidersSettingsView::addFromTemplate()
{
    ++m_templatePickerResetKey;
    if (m_templatePicker)
        m_templatePicker->close();
    auto* picker = new RemoteModelTemplatePicker(
        m_model->manager(), m_templatePickerResetKey,
        [this](const RemoteModelItem& item) {
            // The instance is made before the picker closes. WA_DeleteOnClose deletes through the
            // event loop, so the picker, which owns this very callback, is still there when
            // openEditor() runs.
            const CustomModelInstance instance = ProvidersSettingsModel::instanceFromTemplate(item);
            if (m_templatePicker)
                m_templatePicker->close();
            openEditor(instance, ProviderEditorModel::Origin::New);
        },
        this);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    m_templatePicker = picker;
    picker->open();
}

void ProvidersSettingsView::edit(const CustomModelInstance& instance)
{
    openEditor(instance, ProviderEditorModel::Origin::Existing);
}

// The common end of adding and editing; origin tells the editor which of the two it is. One editor
// is kept at a time, and m_editor turns null by itself once a closed editor has been deleted.
void ProvidersSettingsView::openEditor(
    const CustomModelInstance& instance, ProviderEditorModel::Origin origin)
{
    if (m_editor)
        m_editor->close();
    auto* editor = new ProviderEditorView(
        instance, [this](const CustomModelInstance& edited) { m_model->saveEdited(edited); }, this,
        &m_model->store(), origin);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // The token is stored after the instance, so the rows learn of it only once the sheet closes.
    connect(editor, &QDialog::accepted, this, &ProvidersSettingsView::rebuild);
    m_editor = editor;
    // open() returns at once, so the result comes back through the save callback and accepted(),
    // not as a return value.
    editor->open();
}

// Opens the popover, or closes it when it is already presented. Each opening gets a new picker
// with a higher reset key, put in place before the popover is presented.
void ProvidersSettingsView::toggleDefaultPicker()
{
    if (m_popover->isPresented()) {
        m_popover->setPresented(false);
        return;
    }
    ++m_defaultPickerResetKey;
    // The popover is held weakly because the picker keeps this function and may call it late.
    auto dismiss = [popover = QPointer(m_popover)] {
        if (popover)
            popover->setPresented(false);
    };
    // The picker writes the default itself (the default model's configuration has no pick handlers).
    auto* picker = new pickers::QuickModelPickerView(
        pickers::PickerConfig::defaultModel(), dismiss, nullptr, &m_model->manager(), &m_model->store());
    picker->setResetKey(m_defaultPickerResetKey);
    m_popover->setContentWidget(picker);
    m_popover->setPresented(true);
}

} // namespace velmora::settings
