/*
 * Lays out one bot's settings as a scrolling form and keeps the edited values in the view model:
 * controls send edits there, and the model's signals bring back the icon, name, model title,
 * description and error. The constructor fills the controls before it connects them, so the
 * starting values are not written back as edits. Each opening of a popover gets a new picker. The
 * buttons act through the model, and `finished` tells the owner of the editor when it is over; a
 * Done or Delete that the model answers with false leaves it open.
 */
#include "Velmora/Bots/ConversationPreferenceView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ShortcutRecorder.h"
#include "Velmora/Bots/ConversationIconView.h"
#include "Velmora/Bots/EmojiPickerView.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"
#include "Velmora/Pickers/QuickModelPickerView.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>

namespace velmora::bots {

using foundation::L;

namespace {

// `key` is a localization key and is translated here, whereas caption() takes text that is ready
// to show. The margin is measured after the font turns bold: a height of 16 px gives 8 px above.
QLabel* sectionHeader(const QString& key, QWidget* parent)
{
    auto* label = new QLabel(L(key), parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    // A little air above each group, as between the groups of a form.
    label->setContentsMargins(0, label->fontMetrics().height() / 2, 0, 0);
    return label;
}

// Wrapping lets a long text grow downwards instead of asking for a wider form, which could not be
// scrolled sideways. A 10 pt font becomes 8.5 pt.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

ConversationPreferenceView::ConversationPreferenceView(
    ConversationPreferenceViewModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    // The editor owns the model from here on, so a model serves one editor and goes with it.
    m_model->setParent(this);
    setWindowTitle(m_model->title());

    auto* form = new QWidget;
    auto* rows = new QFormLayout(form);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    // Icon.
    m_iconButton = new QPushButton(form);
    m_iconButton->setFlat(true);
    m_iconButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_iconButton->setAccessibleName(L(QStringLiteral("icon")));
    widgets::ringFocusOf(m_iconButton);
    m_iconView = new ConversationIconView(m_model->conversation(), 40, m_iconButton);
    // The icon and the label beside it lie on top of the button; mouse events pass through them,
    // so the button sees the whole click.
    m_iconView->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_addIcon = new QLabel(L(QStringLiteral("add_icon")), m_iconButton);
    m_addIcon->setForegroundRole(QPalette::PlaceholderText);
    m_addIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* iconLayout = new QHBoxLayout(m_iconButton);
    iconLayout->setContentsMargins(4, 4, 4, 4);
    iconLayout->addWidget(m_iconView);
    iconLayout->addWidget(m_addIcon);
    rows->addRow(L(QStringLiteral("icon")), m_iconButton);

    // Name and system prompt.
    m_name = new QLineEdit(m_model->name(), form);
    m_name->setAccessibleName(L(QStringLiteral("bot_name")));
    rows->addRow(L(QStringLiteral("bot_name")), m_name);
    m_prompt = new QPlainTextEdit(m_model->prompt(), form);
    // Tab moves on to the model button; typed into the prompt instead, it would hold keyboard
    // users in this field.
    m_prompt->setTabChangesFocus(true);
    m_prompt->setAccessibleName(L(QStringLiteral("system_prompt")));
    widgets::ringFocusOf(m_prompt);
    // Six to twelve lines: a line spacing of 17 px gives 102 to 204 px, and a longer prompt
    // scrolls inside the field.
    m_prompt->setMinimumHeight(m_prompt->fontMetrics().lineSpacing() * 6);
    m_prompt->setMaximumHeight(m_prompt->fontMetrics().lineSpacing() * 12);
    rows->addRow(new QLabel(L(QStringLiteral("system_prompt")), form));
    rows->addRow(m_prompt);

    // Model.
    rows->addRow(sectionHeader(QStringLiteral("model_selection"), form));
    m_modelButton = new QToolButton(form);
    m_modelButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Mirrored so that the chevron stands to the right of the title; left to right, the icon would
    // come first.
    m_modelButton->setLayoutDirection(Qt::RightToLeft);
    m_modelButton->setIcon(widgets::symbolIcon(QStringLiteral("chevron.down")));
    m_modelButton->setFocusPolicy(Qt::StrongFocus);
    rows->addRow(L(QStringLiteral("model")), m_modelButton);

    // Options and hot keys.
    m_context = new QCheckBox(L(QStringLiteral("use_context")), form);
    m_context->setChecked(m_model->oneTimeChat());
    rows->addRow(m_context);

    rows->addRow(sectionHeader(QStringLiteral("section_in_context"), form));
    // The recorder is tied to a shortcut's name. The same name later tells the model which of the
    // two hot keys has changed.
    m_editRecorder = new widgets::ShortcutRecorder(m_model->editModeName(), form);
    rows->addRow(L(QStringLiteral("hotkey")), m_editRecorder);
    rows->addRow(caption(L(QStringLiteral("edit_mode_help")), form));

    rows->addRow(sectionHeader(QStringLiteral("section_open_chat"), form));
    m_chatRecorder = new widgets::ShortcutRecorder(m_model->chatModeName(), form);
    rows->addRow(L(QStringLiteral("hotkey")), m_chatRecorder);
    auto* choice = new QWidget(form);
    auto* choiceLayout = new QHBoxLayout(choice);
    choiceLayout->setContentsMargins(0, 0, 0, 0);
    m_asContext = new QRadioButton(L(QStringLiteral("use_as_context")), choice);
    m_asMessage = new QRadioButton(L(QStringLiteral("use_as_message")), choice);
    auto* group = new QButtonGroup(choice);
    // The group is exclusive, so checking one button unchecks the other. That is why the toggled
    // signal of m_asMessage is enough below: true means message, false means context.
    group->addButton(m_asContext);
    group->addButton(m_asMessage);
    (m_model->autoAddSelectedText() ? m_asMessage : m_asContext)->setChecked(true);
    choiceLayout->addWidget(m_asContext);
    choiceLayout->addWidget(m_asMessage);
    choiceLayout->addStretch(1);
    rows->addRow(L(QStringLiteral("use_selection_as")), choice);
    m_openChatDescription = caption(m_model->openChatDescription(), form);
    rows->addRow(m_openChatDescription);

    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    // The scroll area takes ownership of the form, which was made without a parent.
    scroll->setWidget(form);
    // The form follows the viewport's width, so its fields stretch and its captions wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The form's controls are the stops; the area scrolls to the one with the focus.
    scroll->setFocusPolicy(Qt::NoFocus);

    // Errors and the toolbar.
    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    m_error->setForegroundRole(QPalette::Highlight);
    m_error->hide();
    // The destructive action stands apart from the two that leave the editor.
    auto* buttons = new QHBoxLayout;
    m_delete = new QPushButton(L(QStringLiteral("delete")), this);
    m_cancel = new QPushButton(L(QStringLiteral("cancel")), this);
    m_done = new QPushButton(L(QStringLiteral("done")), this);
    buttons->addWidget(m_delete);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_done);
    // In a dialog a push button is auto-default and would answer Return while it has the focus.
    // With this off for Delete and Cancel, Return means Done even there; Space still presses them.
    m_delete->setAutoDefault(false);
    m_cancel->setAutoDefault(false);
    // Hidden rather than left out, so the tab order can name it in both cases; Tab skips hidden
    // widgets.
    m_delete->setVisible(m_model->canDelete());
    m_done->setDefault(true);
    // The style outlines the default button in the focus's colour, focused or not.
    widgets::ringFocusOf(m_done);
    m_done->setToolTip(L(QStringLiteral("done")) + QStringLiteral(" (Return)"));
    m_cancel->setToolTip(L(QStringLiteral("cancel")) + QStringLiteral(" (Esc)"));

    auto* title = new QLabel(m_model->title(), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(scroll, 1);
    layout->addWidget(m_error);
    layout->addLayout(buttons);

    // Each call puts its second widget right after its first, so the chain is built from top to
    // bottom. A new control needs a link from the one before it and a link to the one after it.
    QWidget::setTabOrder(m_iconButton, m_name);
    QWidget::setTabOrder(m_name, m_prompt);
    QWidget::setTabOrder(m_prompt, m_modelButton);
    QWidget::setTabOrder(m_modelButton, m_context);
    QWidget::setTabOrder(m_context, m_editRecorder->button());
    QWidget::setTabOrder(m_editRecorder->button(), m_chatRecorder->button());
    QWidget::setTabOrder(m_chatRecorder->button(), m_asContext);
    QWidget::setTabOrder(m_asContext, m_asMessage);
    QWidget::setTabOrder(m_asMessage, m_delete);
    QWidget::setTabOrder(m_delete, m_cancel);
    QWidget::setTabOrder(m_cancel, m_done);

    // The emoji picker: a fresh picker each time it opens, bound to the editor's selection.
    m_emojiPopover = new widgets::AnchoredPopover(m_iconButton, this);
    m_emojiPopover->setPreferredDirection(widgets::AnchoredPopoverDirection::Below);
    // The model picker: above its button, 8 px apart, a pop-up panel that takes the keyboard.
    m_modelPopover = new widgets::AnchoredPopover(m_modelButton, this);
    m_modelPopover->setPreferredDirection(widgets::AnchoredPopoverDirection::Above);
    m_modelPopover->setEdgeInset(8);
    m_modelPopover->setCornerRadius(12);
    m_modelPopover->setLevel(widgets::AnchoredPopover::PopUpMenuLevel);
    m_modelPopover->setCanBecomeKey(true);
    m_modelPopover->setDismissOnOutsideClick(true);
    m_modelPopover->setDismissOnEsc(true);

    connect(
        m_iconButton, &QPushButton::clicked, m_model, &ConversationPreferenceViewModel::iconButtonPressed);
    // A request that arrives while the picker is up closes it, so one button both opens and shuts
    // it.
    connect(m_model, &ConversationPreferenceViewModel::iconPickerRequested, this, [this] {
        if (m_emojiPopover->isPresented())
            m_emojiPopover->setPresented(false);
        else
            openEmojiPicker();
    });
    connect(m_model, &ConversationPreferenceViewModel::iconChanged, this,
        &ConversationPreferenceView::refreshIcon);
    // textEdited fires for the user's typing but not for setText, so a name coming from the model
    // is not sent back as an edit.
    connect(m_name, &QLineEdit::textEdited, m_model, &ConversationPreferenceViewModel::setName);
    // While the user types, the field usually holds the model's name already; setting it again
    // would throw the cursor to the end.
    connect(m_model, &ConversationPreferenceViewModel::nameChanged, this, [this] {
        if (m_name->text() != m_model->name())
            m_name->setText(m_model->name());
    });
    // One way only: a prompt changed in the model by other means is not put back into this field.
    connect(m_prompt, &QPlainTextEdit::textChanged, this,
        [this] { m_model->setPrompt(m_prompt->toPlainText()); });
    connect(m_modelButton, &QToolButton::clicked, this, &ConversationPreferenceView::toggleModelPicker);
    connect(m_model, &ConversationPreferenceViewModel::modelChanged, this,
        &ConversationPreferenceView::refreshModel);
    connect(m_context, &QCheckBox::toggled, m_model, &ConversationPreferenceViewModel::setOneTimeChat);
    connect(m_asMessage, &QRadioButton::toggled, m_model,
        &ConversationPreferenceViewModel::setAutoAddSelectedText);
    connect(m_model, &ConversationPreferenceViewModel::autoAddSelectedTextChanged, this,
        [this] { m_openChatDescription->setText(m_model->openChatDescription()); });
    for (widgets::ShortcutRecorder* recorder : { m_editRecorder, m_chatRecorder }) {
        // The editor's children are destroyed in the order they were added, the model before the
        // form, so a recorder can outlast it. The weak pointer then answers that nobody holds the
        // shortcut.
        recorder->setHolderLookup([model = QPointer(m_model), name = recorder->name()](
                                      const desktop::Shortcut& shortcut) -> std::optional<QString> {
            return model ? model->shortcutHolder(name, shortcut) : std::nullopt;
        });
        // An absent shortcut is passed on just like a recorded one.
        connect(recorder, &widgets::ShortcutRecorder::shortcutChanged, this,
            [this, recorder](const std::optional<desktop::Shortcut>& shortcut) {
                m_model->shortcutRecorded(recorder->name(), shortcut);
            });
    }
    connect(m_model, &ConversationPreferenceViewModel::errorMessageChanged, this,
        &ConversationPreferenceView::refreshError);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_model->cancel();
        Q_EMIT finished(false);
    });
    // False means the bot is not deleted yet, or not at all, so the editor stays; Done below works
    // the same way.
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_model->deleteBot())
            Q_EMIT finished(true);
    });
    connect(m_done, &QPushButton::clicked, this, [this] {
        if (m_model->done())
            Q_EMIT finished(true);
    });
    // The late end of a Done or Delete that returned false because its save was still under way:
    // `finished` was not emitted then, so it is emitted here.
    connect(m_model, &ConversationPreferenceViewModel::storedLater, this, [this] { Q_EMIT finished(true); });
    // While Done or Delete waits for its save, neither starts another.
    connect(m_model, &ConversationPreferenceViewModel::savingChanged, this, [this] {
        m_done->setEnabled(!m_model->saving());
        m_delete->setEnabled(!m_model->saving());
    });

    // The signals report changes only, so the first icon and model title are put in by hand. The
    // error label needs no such call, as it starts empty and hidden.
    refreshIcon();
    refreshModel();
}

QSize ConversationPreferenceView::sizeHint() const
{
    // A scroll area asks for a few lines only; the editor asks for its whole form.
    QSize hint = QWidget::sizeHint();
    const QSize form = m_scroll->widget()->sizeHint();
    const QSize scroll = m_scroll->sizeHint();
    const int scrollBar = m_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll);
    // Adds what the area's own hint lacks. A form 500 px wide with a 14 px scroll bar, in an area
    // asking for 300, adds 214; a form 700 px high in an area asking for 200 adds 500. The room
    // for the scroll bar keeps the fields from being squeezed when it appears. A form smaller than
    // the area adds nothing.
    hint.rwidth() += std::max(0, form.width() + scrollBar - scroll.width());
    hint.rheight() += std::max(0, form.height() - scroll.height());
    return hint;
}

// Null while the popover holds no emoji picker. Ask again after each opening, since the picker is
// a new one.
EmojiPickerView* ConversationPreferenceView::emojiPicker() const
{
    return qobject_cast<EmojiPickerView*>(m_emojiPopover->contentWidget());
}

void ConversationPreferenceView::openEmojiPicker()
{
    auto* pickerModel = new EmojiPickerViewModel(&m_model->emojiCatalogue());
    auto* picker = new EmojiPickerView(pickerModel);
    // The view is built from its model, so it can become the parent only afterwards; from then on
    // the model is deleted with the view.
    pickerModel->setParent(picker);
    // Set before the connection is made: the bot's present icon is shown as selected without being
    // written back as a new choice.
    pickerModel->setSelectedEmoji(m_model->iconSelection());
    connect(pickerModel, &EmojiPickerViewModel::selectedEmojiChanged, m_model,
        [this, pickerModel] { m_model->setIconSelection(pickerModel->selectedEmoji()); });
    m_emojiPopover->setContentWidget(picker);
    m_emojiPopover->setPresented(true);
}

void ConversationPreferenceView::refreshIcon()
{
    // For an empty icon m_iconView would draw its sparkles, as if they had been chosen, so the
    // add_icon label takes its place. Exactly one of the two is visible.
    const bool hasIcon = !m_model->icon().isEmpty();
    m_iconView->refresh();
    m_iconView->setVisible(hasIcon);
    m_addIcon->setVisible(!hasIcon);
    m_iconButton->setToolTip(hasIcon ? m_model->icon() : L(QStringLiteral("add_icon")));
    // A push button's own size hint counts its text and icon, not the layout inside it, so the
    // layout's size is set as the minimum. This comes after the visibility changes because a
    // layout leaves hidden widgets out.
    m_iconButton->setMinimumSize(m_iconButton->layout()->sizeHint());
}

void ConversationPreferenceView::refreshModel()
{
    m_modelButton->setText(m_model->modelTitle());
    // The button's text is just the model's title; the accessible name puts the field's label
    // before it, so a screen reader says what the title is for.
    m_modelButton->setAccessibleName(
        L(QStringLiteral("model")) + QStringLiteral(": ") + m_model->modelTitle());
}

void ConversationPreferenceView::refreshError()
{
    m_error->setText(m_model->errorMessage());
    // An empty message hides the label, which gives its room back to the form.
    m_error->setVisible(!m_model->errorMessage().isEmpty());
}

pickers::QuickModelPickerView* ConversationPreferenceView::modelPicker() const
{
    return qobject_cast<pickers::QuickModelPickerView*>(m_modelPopover->contentWidget());
}

void ConversationPreferenceView::toggleModelPicker()
{
    if (m_modelPopover->isPresented()) {
        m_modelPopover->setPresented(false);
        return;
    }
    // A fresh picker on every opening, with the bot's choice and picks; a pick closes the popover.
    QPointer<widgets::AnchoredPopover> popover = m_modelPopover;
    // Filled by position: two questions that tell whether an entry is selected, then two actions
    // that take a pick, in both pairs the custom instance first and the provider's model second.
    // Swapping the pairs or their order would break the picker.
    pickers::PickerConfig config {
        [model = m_model](
            const modelaccess::CustomModelInstance& instance) { return model->isInstanceSelected(instance); },
        [model = m_model](const QString& provider, const QString& slug) {
            return model->isAccountSelected(provider, slug);
        },
        [model = QPointer(m_model)](const modelaccess::CustomModelInstance& instance) {
            if (model)
                model->pickInstance(instance);
        },
        [model = QPointer(m_model)](const modelaccess::RemoteModelItem& item) {
            if (model)
                model->pickRemote(item);
        },
    };
    // The picker gets the closing of its popover as a callback, which does nothing once the
    // popover is gone.
    auto* picker = new pickers::QuickModelPickerView(std::move(config), [popover] {
        if (popover)
            popover->setPresented(false);
    });
    // Counted up before use, so each picker gets a key that none before it in this editor had.
    picker->setResetKey(++m_modelPickerResetKey);
    m_modelPopover->setContentWidget(picker);
    m_modelPopover->setPresented(true);
}

} // namespace velmora::bots
