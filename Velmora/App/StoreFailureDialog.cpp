#include "Velmora/App/StoreFailureDialog.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/StoreOpenFailure.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace velmora::app {

void installStoreFailureDialog()
{
    storage::setStoreOpenFailureHandler(
        [](const storage::StoreOpenFailure& failure, const std::function<void()>& dismissed) {
            const QString platform = QGuiApplication::platformName();
            if (!qApp || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
                return;
            QMessageBox box(QMessageBox::Critical, failure.title(), failure.message(), QMessageBox::Ok);
            box.setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Work that asked for the store meanwhile waits in the box's event loop, above this call:
            // the program may end as soon as the box closes, before exec() returns here.
            QObject::connect(&box, &QDialog::finished, &box, dismissed);
            box.exec();
        });
}

void saveStoreBeforeQuit()
{
    using foundation::L;
    const foundation::EndStep step(L(QStringLiteral("end_keeping_changes")));
    QString failure;
    while (!storage::savePendingChanges(&failure)) {
        const QString message = foundation::LF(QStringLiteral("unsaved_at_quit_format"), { failure });
        std::fprintf(stderr, "velmora: %s\n", qPrintable(message));
        const QString platform = QGuiApplication::platformName();
        if (!qApp || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            return;
        // After a termination signal nobody may be there to answer (a logout): the line above says it.
        if (foundation::endBegunBySignal())
            return;
        QMessageBox box(QMessageBox::Warning, L(QStringLiteral("unsaved_at_quit_title")), message);
        QPushButton* retry
            = box.addButton(L(QStringLiteral("unsaved_at_quit_retry")), QMessageBox::AcceptRole);
        box.addButton(L(QStringLiteral("unsaved_at_quit_discard")), QMessageBox::DestructiveRole);
        box.setDefaultButton(retry);
        {
            // The person who quit decides; the end's bound waits for them.
            const foundation::EndBoundPause asking;
            box.exec();
        }
        if (box.clickedButton() != retry)
            return;
    }
}

} // namespace velmora::app
