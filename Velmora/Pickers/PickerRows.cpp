/*
 * Flattens the custom instances and the account catalogue into one ordered list of rows. It is a
 * pure function of its arguments, so equal input gives equal rows.
 */
#include "Velmora/Pickers/PickerRows.h"

namespace velmora::pickers {

using modelaccess::RemoteModelItem;

QList<PickerRow> buildPickerRows(const QList<modelaccess::CustomModelInstance>& instances,
    const QStringList& providers, const QMap<QString, QList<RemoteModelItem>>& modelsByProvider,
    bool isFetching, const std::optional<QString>& errorMessage)
{
    QList<PickerRow> rows;
    auto header = [&rows](const char* key) {
        PickerRow row;
        row.kind = PickerRow::Kind::Header;
        row.text = QString::fromUtf8(key);
        rows.append(row);
    };

    if (!instances.isEmpty())
        header("customize");
    for (const auto& instance : instances) {
        PickerRow row;
        row.kind = PickerRow::Kind::Instance;
        row.instance = instance;
        rows.append(row);
    }
    // Once a provider is known, neither a running fetch nor an error adds a row. Without one, both
    // rows can appear, loading first.
    if (isFetching && providers.isEmpty())
        rows.append(PickerRow { PickerRow::Kind::Loading, {}, {}, {} });
    if (errorMessage && providers.isEmpty())
        rows.append(PickerRow { PickerRow::Kind::Error, *errorMessage, {}, {} });

    QList<RemoteModelItem> recommended;
    QList<RemoteModelItem> others;
    // Walks the provider list, not the map, so its order carries into both groups. If A has x
    // (recommended) and y, and B has z (recommended), the rows read 推荐, x, z, 全部模型, y.
    for (const QString& provider : providers) {
        const auto found = modelsByProvider.constFind(provider);
        if (found == modelsByProvider.constEnd())
            continue;
        // An item whose recommended flag is unset counts as not recommended.
        for (const RemoteModelItem& item : *found)
            (item.recommended.value_or(false) ? recommended : others).append(item);
    }
    auto remoteRows = [&rows](const QList<RemoteModelItem>& items) {
        for (const RemoteModelItem& item : items) {
            PickerRow row;
            row.kind = PickerRow::Kind::Remote;
            row.item = item;
            rows.append(row);
        }
    };
    if (!recommended.isEmpty()) {
        header("推荐");
        remoteRows(recommended);
    }
    if (!others.isEmpty()) {
        header("全部模型");
        remoteRows(others);
    }
    return rows;
}

} // namespace velmora::pickers
