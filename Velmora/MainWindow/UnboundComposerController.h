#pragma once

#include "Platform/Widgets/UnboundComposer.h"

#include <QObject>
#include <QPointer>

namespace velmora::mainwindow {

// The chat screen's handle on the composer's text view, shared with the input bar and, for the draft,
// with the quick actions palette. The text view is the only store of the draft; the handle never keeps
// it alive and turns null once it is gone.
class UnboundComposerController final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    widgets::UnboundComposer* textView() const { return m_textView; }
    void setTextView(widgets::UnboundComposer* view) { m_textView = view; }

private:
    QPointer<widgets::UnboundComposer> m_textView;
};

} // namespace velmora::mainwindow
