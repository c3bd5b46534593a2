#pragma once

#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QWidget>

namespace velmora::pickers {

// What one account model offers: provider, scores, context size and capabilities. Shown beside the
// hovered row of the picker popover; never takes the keyboard.
class ModelDetailCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 300;

    explicit ModelDetailCard(modelaccess::RemoteModelItem item, QWidget* parent = nullptr);

    const modelaccess::RemoteModelItem& item() const { return m_item; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    modelaccess::RemoteModelItem m_item;
};

// Five bars, as many red as the score (0 to 5).
class ScoreBars final : public QWidget {
    Q_OBJECT
public:
    explicit ScoreBars(qint64 score, QWidget* parent = nullptr);
    int filled() const { return m_filled; }
    QSize sizeHint() const override { return QSize(5 * 24 + 4 * 6, 8); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_filled;
};

} // namespace velmora::pickers
