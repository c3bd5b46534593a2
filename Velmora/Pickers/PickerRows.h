#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <optional>

namespace velmora::pickers {

// One line of a model picker's list.
struct PickerRow {
    enum class Kind {
        Header, // text: the section's localization key
        Instance, // a custom model instance
        Remote, // an account model
        Loading, // the catalogue is loading and has nothing yet
        Error, // text: the catalogue's error, shown as it is
    };
    Kind kind = Kind::Header;
    QString text;
    modelaccess::CustomModelInstance instance;
    modelaccess::RemoteModelItem item;

    bool operator==(const PickerRow&) const = default;
};

// The list both pickers show: the custom instances under "customize", a loading row and the error
// text while the catalogue has no provider, then the account models of the catalogue's providers in
// their order, split into "推荐" (recommended) and "全部模型" (the others). Providers that only the
// map holds are not shown.
QList<PickerRow> buildPickerRows(const QList<modelaccess::CustomModelInstance>& instances,
    const QStringList& providers, const QMap<QString, QList<modelaccess::RemoteModelItem>>& modelsByProvider,
    bool isFetching, const std::optional<QString>& errorMessage);

} // namespace velmora::pickers
