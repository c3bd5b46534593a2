#include "Velmora/App/StoreFailureDialog.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Store/Context.h"
#include "Velmora/Storage/Persistence.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace velmora::app {

using foundation::L;
using foundation::LF;
using storage::StoreOpenFailure;

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return qApp && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

namespace {

// A message box whose Try Again opens the store while the box stays up: it closes once the store is
// open, or when the user quits. (A QMessageBox closes on every button.)
class StoreInUseDialog : public QDialog {
public:
    StoreInUseDialog(const StoreOpenFailure& failure, StoreOpenFailure::TryAgain tryAgain)
        : m_tryAgain(std::move(tryAgain))
    {
        setWindowTitle(failure.title());
        auto* icon = new QLabel(this);
        const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(size));
        icon->setAlignment(Qt::AlignTop);
        m_text = new QLabel(failure.message(), this);
        m_text->setWordWrap(true);
        m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Wide enough for the file's path on one line in most homes.
        m_text->setMinimumWidth(m_text->fontMetrics().averageCharWidth() * 60);
        auto* buttons = new QDialogButtonBox(this);
        m_again = buttons->addButton(L(QStringLiteral("store_open_try_again")), QDialogButtonBox::AcceptRole);
        QPushButton* quit = buttons->addButton(L(QStringLiteral("quit")), QDialogButtonBox::RejectRole);
        m_again->setDefault(true);
        connect(m_again, &QPushButton::clicked, this, [this] { tryOpeningAgain(); });
        connect(quit, &QPushButton::clicked, this, &QDialog::reject);
        auto* message = new QHBoxLayout;
        message->addWidget(icon);
        message->addWidget(m_text, 1);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(message);
        layout->addWidget(buttons);
    }

private:
    void tryOpeningAgain()
    {
        const auto still = m_tryAgain();
        if (!still) {
            accept();
            return;
        }
        m_text->setText(still->message());
        // Something else now keeps the store out of reach: trying again is no help.
        m_again->setVisible(still->reason == StoreOpenFailure::Reason::InUse);
    }

    StoreOpenFailure::TryAgain m_tryAgain;
    QLabel* m_text = nullptr;
    QPushButton* m_again = nullptr;
};

// Shows the box until it is answered, or until a termination signal comes (a logout, `kill`): nobody
// may be there to answer then, and the signal's own quit reaches no event loop of the program's (the
// start has not begun its own, the end has left it).
void execUnlessSignalled(QDialog& box)
{
    QTimer signalled;
    QObject::connect(&signalled, &QTimer::timeout, &box, [&box] {
        if (foundation::endBegunBySignal())
            box.reject();
    });
    signalled.start(std::chrono::milliseconds(200));
    box.exec();
}

// What the end could not write, on standard error, exactly: each exchange by its bot and time.
void sayWhatIsLost(const QString& failure, bool heldByAnotherProgram)
{
    const QString header = heldByAnotherProgram
        ? LF(QStringLiteral("unsaved_at_end_locked_format"), { storage::storeFilePath() })
        : LF(QStringLiteral("unsaved_at_end_format"), { failure });
    std::fprintf(stderr, "velmora: %s\n", qPrintable(header));
    for (const QString& line : storage::describePendingChanges())
        std::fprintf(stderr, "velmora:   %s\n", qPrintable(line));
    std::fflush(stderr);
}

} // namespace

void reportStoreOpenFailure(const StoreOpenFailure& failure, const StoreOpenFailure::TryAgain& tryAgain,
    const std::function<void()>& dismissed)
{
    std::unique_ptr<QDialog> box;
    if (tryAgain && failure.reason == StoreOpenFailure::Reason::InUse) {
        box = std::make_unique<StoreInUseDialog>(failure, tryAgain);
    } else {
        auto message = std::make_unique<QMessageBox>(
            QMessageBox::Critical, failure.title(), failure.message(), QMessageBox::Ok);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box = std::move(message);
    }
    // Work that asked for the store meanwhile waits in the box's event loop, above this call: the
    // program may end (or go on with the store a try opened) as soon as the box closes, before exec()
    // returns here.
    QObject::connect(box.get(), &QDialog::finished, box.get(), dismissed);
    execUnlessSignalled(*box);
}

void installStoreFailureDialog()
{
    storage::setStoreOpenFailureHandler(
        [](const StoreOpenFailure& failure, const StoreOpenFailure::TryAgain& tryAgain,
            const std::function<void()>& dismissed) {
            if (hasDisplay())
                reportStoreOpenFailure(failure, tryAgain, dismissed);
        });
}

bool canAskAtProgramEnd()
{
    return hasDisplay() && !foundation::endBegunBySignal();
}

std::chrono::steady_clock::time_point endWaitsForAnotherProgramUntil()
{
    const auto now = std::chrono::steady_clock::now();
    if (canAskAtProgramEnd())
        return now + store::kPatienceWithAnotherProgram;
    return now + foundation::endTimeLeft() * 3 / 4;
}

bool saveStoreBeforeQuit()
{
    const foundation::EndStep step(L(QStringLiteral("end_keeping_changes")));
    // The end's own step waited for another program already: the first try here does not.
    std::chrono::steady_clock::time_point until {};
    QString failure;
    while (!storage::savePendingChanges(&failure, until)) {
        const bool held = storage::dataFileHeldByAnotherProgram();
        if (!canAskAtProgramEnd()) {
            sayWhatIsLost(failure, held);
            return false;
        }
        const QString message = held
            ? LF(QStringLiteral("unsaved_at_quit_locked_format"), { storage::storeFilePath() })
            : LF(QStringLiteral("unsaved_at_quit_format"), { failure });
        QMessageBox box(QMessageBox::Warning, L(QStringLiteral("unsaved_at_quit_title")), message);
        QPushButton* retry
            = box.addButton(L(QStringLiteral("unsaved_at_quit_retry")), QMessageBox::AcceptRole);
        box.addButton(L(QStringLiteral("unsaved_at_quit_discard")), QMessageBox::DestructiveRole);
        box.setDefaultButton(retry);
        {
            // The person who quit decides; the end's bound waits for them.
            const foundation::EndBoundPause asking;
            execUnlessSignalled(box);
        }
        if (box.clickedButton() != retry) {
            sayWhatIsLost(failure, held);
            return false;
        }
        until = endWaitsForAnotherProgramUntil();
    }
    return true;
}

} // namespace velmora::app
