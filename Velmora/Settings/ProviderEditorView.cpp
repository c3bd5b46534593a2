#include "Velmora/Settings/ProviderEditorView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/ProgressIndicator.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Settings/ProviderEditorModel.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::settings {

using foundation::L;

namespace {

QLabel* captionLabel()
{
    auto* label = new QLabel;
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

ProviderEditorView::ProviderEditorView(const modelaccess::CustomModelInstance& instance,
    std::function<void(const modelaccess::CustomModelInstance&)> onSave, QWidget* parent,
    modelaccess::ProviderStore* store, ProviderEditorModel::Origin origin)
    : QDialog(parent)
    , m_model(new ProviderEditorModel(
          instance, store ? *store : modelaccess::ProviderStore::shared(), std::move(onSave), this, origin))
    , m_name(new QLineEdit(m_model->instance.name))
    , m_modelId(new QLineEdit(m_model->instance.modelId))
    , m_format(new QComboBox)
    , m_baseURL(new QLineEdit(m_model->instance.baseURL))
    , m_baseURLWarning(captionLabel())
    , m_token(new QLineEdit)
    , m_tokenNotice(captionLabel())
    , m_test(new QPushButton(L(QStringLiteral("test_connection"))))
    , m_testProgress(new widgets::ProgressIndicator)
    , m_result(captionLabel())
    , m_contextLength(new QLineEdit)
    , m_saveError(captionLabel())
    , m_saveStatus(captionLabel())
    , m_saveProgress(new widgets::ProgressIndicator)
    , m_save(nullptr)
{
    // A new instance is named by the action that adds it, an existing one by its editing.
    setWindowTitle(L(origin == ProviderEditorModel::Origin::New ? QStringLiteral("添加自定义模型")
                                                                : QStringLiteral("编辑模型实例")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 420);
    widgets::fitMinimumSizeToScreen(this);

    m_format->addItem(L(QStringLiteral("OpenAI / 兼容")), QStringLiteral("openai"));
    m_baseURL->setPlaceholderText(L(QStringLiteral("base_url_placeholder")));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setAccessibleName(QStringLiteral("API Token"));
    m_contextLength->setFrame(false);
    m_contextLength->setFixedWidth(120);
    m_contextLength->setToolTip(L(QStringLiteral("支持手动输入")));
    m_contextLength->setText(m_model->contextLengthText(locale()));
    m_baseURLWarning->setForegroundRole(QPalette::PlaceholderText);
    setTextColor(m_saveError, QColor(0xd7, 0x00, 0x15));

    auto* basics = new QGroupBox(L(QStringLiteral("基本信息")));
    auto* basicsForm = new QFormLayout(basics);
    basicsForm->addRow(L(QStringLiteral("显示名")), m_name);
    basicsForm->addRow(L(QStringLiteral("模型调用名")), m_modelId);
    basicsForm->addRow(L(QStringLiteral("模型接口格式")), m_format);

    auto* connection = new QGroupBox(L(QStringLiteral("连接")));
    auto* connectionForm = new QFormLayout(connection);
    auto* baseURLColumn = new QVBoxLayout;
    baseURLColumn->setSpacing(2);
    baseURLColumn->addWidget(m_baseURL);
    baseURLColumn->addWidget(m_baseURLWarning);
    // A field in a column of its own gets no label from the form: without a buddy, screen readers
    // name it after its group ("Connection").
    auto* baseURLLabel = new QLabel(L(QStringLiteral("Base URL（可选）")));
    baseURLLabel->setBuddy(m_baseURL);
    m_baseURL->setAccessibleName(baseURLLabel->text());
    connectionForm->addRow(baseURLLabel, baseURLColumn);
    auto* tokenColumn = new QVBoxLayout;
    tokenColumn->setSpacing(2);
    tokenColumn->addWidget(m_token);
    tokenColumn->addWidget(m_tokenNotice);
    auto* tokenLabel = new QLabel(QStringLiteral("API Token"));
    tokenLabel->setBuddy(m_token);
    connectionForm->addRow(tokenLabel, tokenColumn);
    auto* testRow = new QHBoxLayout;
    testRow->setSpacing(10);
    m_test->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // While the test runs the indicator takes the place of the button's text.
    auto* testLabel = new QHBoxLayout(m_test);
    testLabel->setContentsMargins(0, 0, 0, 0);
    testLabel->addWidget(m_testProgress, 0, Qt::AlignCenter);
    m_testProgress->hide();
    testRow->addWidget(m_test);
    testRow->addWidget(m_result, 1);
    testRow->addStretch(0);
    connectionForm->addRow(testRow);

    auto* limits = new QGroupBox(L(QStringLiteral("限制")));
    auto* limitsForm = new QFormLayout(limits);
    auto* limitLabel = new QLabel(L(QStringLiteral("最大 Token")));
    limitLabel->setToolTip(L(QStringLiteral("支持手动输入")));
    limitLabel->setBuddy(m_contextLength);
    limitsForm->addRow(limitLabel, m_contextLength);

    auto* buttons = new QDialogButtonBox;
    m_save = buttons->addButton(L(QStringLiteral("保存")), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(L(QStringLiteral("取消")), QDialogButtonBox::RejectRole);
    m_cancel = cancel;
    // Return saves wherever the focus is: no other button may take the default role when focused.
    m_test->setAutoDefault(false);
    cancel->setAutoDefault(false);
    m_save->setDefault(true);
    m_save->setToolTip(L(QStringLiteral("保存")) + QStringLiteral(" (Return)"));
    cancel->setToolTip(L(QStringLiteral("取消")) + QStringLiteral(" (Esc)"));
    connect(m_save, &QPushButton::clicked, this, &ProviderEditorView::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The form scrolls where the screen is too small to show it whole (a large scale factor); the
    // outcome of Save and the buttons stay in view below it.
    auto* form = new QWidget;
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->addWidget(basics);
    formLayout->addWidget(connection);
    formLayout->addWidget(limits);
    formLayout->addStretch(1);
    m_form = widgets::scrollableWhenCramped(form);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_form, 1);
    layout->addWidget(m_saveError);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusRow->addWidget(m_saveProgress, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_saveStatus, 1);
    layout->addLayout(statusRow);
    layout->addWidget(buttons);
    m_saveError->hide();
    m_saveStatus->setText(L(QStringLiteral("token_saving")));
    m_saveStatus->hide();
    m_saveProgress->hide();
    // Cancel stays: the keyring may hold the save behind its unlock prompt for as long as the user
    // leaves it open, and closing the sheet abandons that wait.
    m_lockedWhileSaving = { basics, connection, limits, m_save };

    connect(
        m_name, &QLineEdit::textEdited, this, [this](const QString& text) { m_model->instance.name = text; });
    connect(m_modelId, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_model->instance.modelId = text;
        refreshTest();
    });
    connect(m_baseURL, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_model->instance.baseURL = text;
        refreshChecks();
    });
    connect(m_token, &QLineEdit::textEdited, m_model, &ProviderEditorModel::setToken);
    connect(m_contextLength, &QLineEdit::textEdited, this,
        [this](const QString& text) { m_model->setContextLengthText(text, locale()); });
    connect(m_contextLength, &QLineEdit::editingFinished, this,
        [this] { m_contextLength->setText(m_model->contextLengthText(locale())); });
    connect(m_test, &QPushButton::clicked, this, [this] {
        // The button is disabled while the test runs, which moves the focus away; it comes back after.
        m_refocusTest = m_test->hasFocus();
        m_model->testConnection();
    });
    connect(m_model, &ProviderEditorModel::testingChanged, this, &ProviderEditorView::refreshTest);
    connect(m_model, &ProviderEditorModel::testResultChanged, this, &ProviderEditorView::refreshTest);
    connect(m_model, &ProviderEditorModel::tokenStateChanged, this, &ProviderEditorView::refreshToken);
    connect(m_model, &ProviderEditorModel::savingChanged, this, &ProviderEditorView::refreshSave);
    connect(m_model, &ProviderEditorModel::saved, this, &QDialog::accept);

    refreshChecks();
    refreshTest();
    refreshToken();
}

void ProviderEditorView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Reads once per editor: showing the sheet again keeps what the field holds.
    m_model->loadToken();
}

void ProviderEditorView::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LocaleChange && !m_contextLength->hasFocus())
        m_contextLength->setText(m_model->contextLengthText(locale()));
}

void ProviderEditorView::fitContent()
{
    // A window's layout does not pass the height its wrapped lines need at its width up to the
    // window: the sheet grows for a line that appears (a warning, a notice, an error), as far as the
    // screen allows, and never shrinks under the user's hands.
    if (!isVisible() || !layout())
        return;
    layout()->activate();
    const QWidget* form = m_form->widget();
    int formHeight = form->heightForWidth(m_form->viewport()->width());
    if (formHeight < 0)
        formHeight = form->sizeHint().height();
    int needed = height() + formHeight - m_form->viewport()->height();
    if (const QSize available = widgets::availableSizeFor(this); available.isValid())
        needed = std::min(needed, available.height() - (frameGeometry().height() - height()));
    if (needed > height())
        resize(width(), needed);
}

void ProviderEditorView::save()
{
    if (m_model->saving())
        return;
    m_focusBeforeSave = focusWidget();
    m_model->save();
}

void ProviderEditorView::refreshSave()
{
    const bool saving = m_model->saving();
    for (QWidget* widget : m_lockedWhileSaving)
        widget->setEnabled(!saving);
    m_saveStatus->setVisible(saving);
    m_saveProgress->setVisible(saving);
    m_saveError->setText(m_model->saveError());
    m_saveError->setVisible(!m_model->saveError().isEmpty());
    if (!saving && m_focusBeforeSave && m_focusBeforeSave->isEnabled())
        m_focusBeforeSave->setFocus(Qt::OtherFocusReason);
    fitContent();
}

void ProviderEditorView::refreshChecks()
{
    switch (m_model->baseURLWarning()) {
    case ProviderEditorModel::BaseURLWarning::None:
        m_baseURLWarning->clear();
        m_baseURLWarning->hide();
        return;
    case ProviderEditorModel::BaseURLWarning::Unencrypted:
        m_baseURLWarning->setText(L(QStringLiteral("base_url_unencrypted_warning")));
        break;
    case ProviderEditorModel::BaseURLWarning::NotAnAddress:
        m_baseURLWarning->setText(L(QStringLiteral("base_url_not_an_address")));
        break;
    }
    m_baseURLWarning->show();
    fitContent();
}

void ProviderEditorView::refreshToken()
{
    // The field stays editable while the token is read, so that a new one can be typed at once.
    if (m_token->text() != m_model->token())
        m_token->setText(m_model->token());
    const auto state = m_model->tokenState();
    m_token->setPlaceholderText(state == ProviderEditorModel::TokenState::Pending
            ? L(QStringLiteral("token_reading_placeholder"))
            : QString());
    const bool failed = state == ProviderEditorModel::TokenState::Failed;
    m_tokenNotice->setText(failed ? foundation::LF(QStringLiteral("token_unreadable_kept_format"),
                               { m_model->tokenFailureReason(), m_model->tokenFailureAdvice() })
                                  : QString());
    // A screen reader announces the field without the line under it; while reading, the placeholder
    // serves as the description.
    m_token->setAccessibleDescription(m_tokenNotice->text());
    m_tokenNotice->setVisible(failed);
    fitContent();
}

void ProviderEditorView::refreshTest()
{
    const bool testing = m_model->testing();
    m_test->setEnabled(!testing && m_model->canTest());
    if (!testing && m_refocusTest) {
        m_refocusTest = false;
        m_test->setFocus(Qt::OtherFocusReason);
    }
    // The button keeps the width of its text while the indicator stands in for it, so the result
    // line does not move when the test ends.
    m_test->setText(L(QStringLiteral("test_connection")));
    m_test->setMinimumSize(m_test->sizeHint());
    if (testing)
        m_test->setText(QString());
    m_test->setAccessibleName(testing ? L(QStringLiteral("test_connection_running")) : QString());
    m_testProgress->setVisible(testing);
    const auto& result = m_model->testResult();
    m_result->setVisible(result.has_value() && !testing);
    m_result->setText(result.value_or(QString()));
    // Until there is a result the label is empty, and a screen reader would name it after its group:
    // it is the test's result, so it takes the button's name; a result names itself.
    m_result->setAccessibleName(result ? QString() : L(QStringLiteral("test_connection")));
    setTextColor(m_result, m_model->testSucceeded() ? QColor(0x1e, 0x8e, 0x3e) : QColor(0xd7, 0x00, 0x15));
}

} // namespace velmora::settings
