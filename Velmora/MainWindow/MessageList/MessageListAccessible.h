#pragma once

#include <QAccessibleWidget>

class QObject;
class QString;

namespace velmora::messagelist {

class MessageListView;

// What assistive technology sees of the message list: a list whose items are the bubbles. Each
// bubble gives its text through the text interface (the text a reader sees, its header as the
// description), so a screen reader moves through a long answer by character, word, line or
// sentence rather than hearing it whole.
class MessageListAccessible final : public QAccessibleWidget {
public:
    explicit MessageListAccessible(MessageListView* view);
    ~MessageListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

    // The factory for QAccessible::installFactory.
    static QAccessibleInterface* create(const QString& className, QObject* object);

private:
    MessageListView* view() const;
    // The bubbles' interfaces by their model's identity and key, made on first use.
    mutable QHash<QString, QAccessible::Id> m_items;
};

} // namespace velmora::messagelist
