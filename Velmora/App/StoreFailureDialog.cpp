#include "Velmora/App/StoreFailureDialog.h"

#include "Velmora/Storage/StoreOpenFailure.h"

#include <QApplication>
#include <QMessageBox>

namespace velmora::app {

void installStoreFailureDialog()
{
    storage::setStoreOpenFailureHandler([](const storage::StoreOpenFailure& failure) {
        const QString platform = QGuiApplication::platformName();
        if (!qApp || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            return;
        QMessageBox box(QMessageBox::Critical, failure.title(), failure.message(), QMessageBox::Ok);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.exec();
    });
}

} // namespace velmora::app
