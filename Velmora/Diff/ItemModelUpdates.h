#pragma once

// Qt item views animate what their model reports, one change at a time: a model that swaps its
// data for new data in one go makes every view reset (losing selection and scroll position). This
// mix-in replays the difference between the rows a model shows and the rows it should show as the
// ordered row insertions, removals and moves that Qt's models report, changing the model's own
// container step by step between each begin... and end... call.
//
// Use it as the base of a QAbstractItemModel subclass whose rows are a container (a vector, a
// QList): `class BotsModel : public velmora::diff::ItemModelUpdates<QAbstractListModel>`. The
// model's rowCount() and data() read that container; a row transform places the container's rows in
// the model (+1 below a header row, say) and must keep their order.

#include "Velmora/Diff/BatchUpdate.h"
#include "Velmora/Diff/ExtendedPatch.h"

#include <QAbstractItemModel>
#include <QModelIndex>

#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::diff {

using RowTransform = std::function<int(int)>;

inline int identityRow(int row)
{
    return row;
}

namespace detail {

template <class T>
concept EqualityComparable = requires(const T& a, const T& b)
{
    {
        a == b
        } -> std::convertible_to<bool>;
};

template <class C> auto iteratorAt(C& container, std::int64_t offset)
{
    VELMORA_DIFF_CHECK(offset >= 0 && offset <= std::int64_t(std::ranges::distance(container)),
        "row outside the model's data");
    return std::ranges::next(std::ranges::begin(container), offset);
}

} // namespace detail

template <class Base> class ItemModelUpdates : public Base {
    static_assert(
        std::is_base_of_v<QAbstractItemModel, Base>, "ItemModelUpdates extends a QAbstractItemModel");

public:
    using Base::Base;

protected:
    /// Turns `rows` into `newRows` through the extended patch of the two (moves included),
    /// reporting each step. Rows that `equals` finds the same but that differ are then replaced and
    /// reported as changed. `transform` is a row transform (int -> int) or an index-path transform
    /// (IndexPath -> IndexPath, of which only the item counts).
    template <class Rows, class Equals = std::equal_to<>, class Transform = RowTransform>
    void updateRows(Rows& rows, const Rows& newRows, Equals equals = {}, Transform transform = identityRow,
        const QModelIndex& parent = {})
    {
        const RowTransform rowOf = rowTransform(std::move(transform));
        const ExtendedDiff diff = computeExtendedDiff(rows, newRows, std::ref(equals));
        applyRowPatches(rows, makeExtendedPatch(diff, rows, newRows), rowOf, parent);
        refreshRows(rows, newRows, rowOf, parent);
    }

    /// Applies extended patch steps one by one to `rows`, reporting each as Qt expects it.
    template <class Rows, class T>
    void applyRowPatches(Rows& rows, const std::vector<ExtendedPatch<T>>& patch, const RowTransform& rowOf,
        const QModelIndex& parent = {})
    {
        for (const auto& step : patch) {
            if (step.isInsertion()) {
                const int row = rowOf(int(step.index));
                this->beginInsertRows(parent, row, row);
                rows.insert(detail::iteratorAt(rows, step.index), *step.element);
                this->endInsertRows();
            } else if (step.isDeletion()) {
                const int row = rowOf(int(step.index));
                this->beginRemoveRows(parent, row, row);
                rows.erase(detail::iteratorAt(rows, step.index));
                this->endRemoveRows();
            } else {
                moveRow(rows, step.index, step.to, rowOf, parent);
            }
        }
    }

    /// Applies an extended difference of `rows` to `newRows` in the order of a batch update:
    /// removals from the back, then insertions from the front, then moves; neighbouring removals
    /// and insertions are reported as one range each.
    template <class Rows>
    void applyRowBatch(Rows& rows, const ExtendedDiff& diff, const Rows& newRows,
        const IndexPathTransform& indexPathTransform = identityIndexPath, const QModelIndex& parent = {})
    {
        const RowTransform rowOf = rowTransform(indexPathTransform);
        const auto patch = makeExtendedPatch(diff, rows, newRows, batchOrder);
        for (std::size_t i = 0; i < patch.size();) {
            const auto& step = patch[i];
            std::size_t end = i + 1;
            if (step.isDeletion()) {
                // Deleting row r, then r - 1, ... is one removal of the whole run.
                while (end < patch.size() && patch[end].isDeletion()
                    && patch[end].index == patch[end - 1].index - 1)
                    ++end;
                const std::int64_t first = patch[end - 1].index;
                this->beginRemoveRows(parent, rowOf(int(first)), rowOf(int(step.index)));
                rows.erase(detail::iteratorAt(rows, first), detail::iteratorAt(rows, step.index + 1));
                this->endRemoveRows();
            } else if (step.isInsertion()) {
                while (end < patch.size() && patch[end].isInsertion()
                    && patch[end].index == patch[end - 1].index + 1)
                    ++end;
                this->beginInsertRows(parent, rowOf(int(step.index)), rowOf(int(patch[end - 1].index)));
                for (std::size_t j = i; j < end; ++j)
                    rows.insert(detail::iteratorAt(rows, patch[j].index), *patch[j].element);
                this->endInsertRows();
            } else {
                moveRow(rows, step.index, step.to, rowOf, parent);
            }
            i = end;
        }
        refreshRows(rows, newRows, rowOf, parent);
    }

    /// Sectioned data: the sections are the rows under `parent`, each section's elements the rows
    /// under the section's index. First every surviving section (moved or kept in place) gets its
    /// element changes while sections still stand where they stood, then sections are removed,
    /// inserted and moved. `sectionTransform` gives a section's row; an element's row is the item of
    /// `indexPathTransform` applied to (section, element).
    template <class Sections, class SectionEquals = std::equal_to<>, class ElementEquals = std::equal_to<>>
    void updateItemsAndSections(Sections& sections, const Sections& newSections,
        SectionEquals sectionEquals = {}, ElementEquals elementEquals = {},
        const IndexPathTransform& indexPathTransform = identityIndexPath,
        const SectionTransform& sectionTransform = identitySection, const QModelIndex& parent = {})
    {
        const RowTransform sectionRow = [&](int s) { return int(sectionTransform(s)); };
        const ExtendedDiff sectionDiff = computeExtendedDiff(sections, newSections, std::ref(sectionEquals));

        // Surviving sections: moves, and the source and target sections the script keeps, in order.
        std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
        std::vector<bool> sourceGone(std::size_t(std::ranges::distance(sections)), false);
        std::vector<bool> targetNew(std::size_t(std::ranges::distance(newSections)), false);
        for (const DiffElement& e : sectionDiff.source.elements)
            (e.isDelete() ? sourceGone : targetNew)[std::size_t(e.at)] = true;
        for (const ExtendedDiffElement& e : sectionDiff.elements)
            if (e.isMove())
                pairs.emplace_back(e.at, e.to);
        for (std::size_t s = 0, t = 0;; ++s, ++t) {
            while (s < sourceGone.size() && sourceGone[s])
                ++s;
            while (t < targetNew.size() && targetNew[t])
                ++t;
            if (s >= sourceGone.size() || t >= targetNew.size())
                break;
            pairs.emplace_back(std::int64_t(s), std::int64_t(t));
        }

        for (const auto& [s, t] : pairs) {
            auto& section = *detail::iteratorAt(sections, s);
            const auto& target = *detail::iteratorAt(newSections, t);
            const QModelIndex sectionIndex = this->index(sectionRow(int(s)), 0, parent);
            const RowTransform itemRow = [&, s = s](int item) {
                return int(indexPathTransform({ s, item }).item);
            };
            const ExtendedDiff items = computeExtendedDiff(section, target, std::ref(elementEquals));
            applyRowPatches(section, makeExtendedPatch(items, section, target), itemRow, sectionIndex);
        }

        applyRowPatches(sections, makeExtendedPatch(sectionDiff, sections, newSections), sectionRow, parent);

        // Sections and elements that compare as the same but differ are replaced in place.
        if constexpr (detail::EqualityComparable<std::ranges::range_value_t<Sections>>) {
            auto it = std::ranges::begin(sections);
            auto nt = std::ranges::begin(newSections);
            for (int s = 0; it != std::ranges::end(sections); ++it, ++nt, ++s) {
                if (*it == *nt)
                    continue;
                const QModelIndex sectionIndex = this->index(sectionRow(s), 0, parent);
                const RowTransform itemRow = [&](int item) {
                    return int(indexPathTransform({ s, item }).item);
                };
                refreshRows(*it, *nt, itemRow, sectionIndex);
                *it = *nt;
                Q_EMIT this->dataChanged(sectionIndex, sectionIndex);
            }
        }
    }

private:
    static bool batchOrder(const ExtendedDiffElement& a, const ExtendedDiffElement& b)
    {
        auto rank = [](const ExtendedDiffElement& e) { return e.isDelete() ? 0 : e.isInsert() ? 1 : 2; };
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        if (a.isDelete())
            return a.at > b.at;
        if (a.isInsert())
            return a.at < b.at;
        return false;
    }

    template <class Transform> static RowTransform rowTransform(Transform transform)
    {
        if constexpr (std::is_invocable_r_v<IndexPath, Transform&, IndexPath>)
            return [transform](int row) mutable { return int(transform(IndexPath { 0, row }).item); };
        else
            return RowTransform(std::move(transform));
    }

    // Qt names a move's destination in the numbering before the move: a row moving down lands in
    // front of the row after its final place.
    template <class Rows>
    void moveRow(
        Rows& rows, std::int64_t from, std::int64_t to, const RowTransform& rowOf, const QModelIndex& parent)
    {
        const auto size = std::int64_t(std::ranges::distance(rows));
        VELMORA_DIFF_CHECK(from >= 0 && from < size && to >= 0 && to < size, "row outside the model's data");
        if (from == to)
            return;
        const int source = rowOf(int(from));
        const int destination = to > from ? rowOf(int(to)) + 1 : rowOf(int(to));
        const bool allowed = this->beginMoveRows(parent, source, source, parent, destination);
        VELMORA_DIFF_CHECK(allowed, "the model refused a row move");
        auto element = std::move(*detail::iteratorAt(rows, from));
        rows.erase(detail::iteratorAt(rows, from));
        rows.insert(detail::iteratorAt(rows, to), std::move(element));
        this->endMoveRows();
    }

    template <class Rows>
    void refreshRows(Rows& rows, const Rows& newRows, const RowTransform& rowOf, const QModelIndex& parent)
    {
        using Row = std::ranges::range_value_t<Rows>;
        VELMORA_DIFF_CHECK(std::ranges::distance(rows) == std::ranges::distance(newRows),
            "replayed rows do not match the new rows");
        auto it = std::ranges::begin(rows);
        auto nt = std::ranges::begin(newRows);
        for (int i = 0; it != std::ranges::end(rows); ++it, ++nt, ++i) {
            if constexpr (detail::EqualityComparable<Row>) {
                if (*it == *nt)
                    continue;
            }
            *it = *nt;
            const QModelIndex changed = this->index(rowOf(i), 0, parent);
            Q_EMIT this->dataChanged(changed, changed);
        }
    }
};

} // namespace velmora::diff
