#pragma once

#include <QWidget>

namespace velmora::pickers {

// A provider's icon in a square of `size` px (see paintProviderIcon), for screens that show one
// outside a picker list (the providers settings page). Showing it prewarms the shared icon cache.
class ProviderIconView final : public QWidget {
    Q_OBJECT
public:
    ProviderIconView(QString provider, int size, QWidget* parent = nullptr);

    const QString& provider() const { return m_provider; }
    void setProvider(QString provider);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QString m_provider;
};

} // namespace velmora::pickers
