#pragma once

#include <QAbstractItemView>

namespace velmora::widgets {

// An item view that tells assistive technology of a new current row only while it holds the keys.
// Qt's list view announces every new current row as the focus, wherever the keys are: a row made
// current from outside (a bot chosen from the palette, the rows of a stored answer made anew) would be
// read aloud as though the user had moved to it, while they are on another control.
template <class View> class CurrentRowHeardWithKeys : public View {
public:
    using View::View;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override
    {
        if (this->hasFocus())
            View::currentChanged(current, previous);
        else
            this->QAbstractItemView::currentChanged(current, previous);
    }
};

} // namespace velmora::widgets
