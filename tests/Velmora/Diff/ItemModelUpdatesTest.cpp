/*
 * Tests a mix-in that takes a model's rows from one state to another through row signals that a Qt
 * view can follow. A small list model and a small tree model supply the data; the update calls
 * edit it in place and report the insertions, removals, moves and changes. A mirror that listens
 * to the signals, and Qt's own model tester, reveal a wrong row number or a badly timed signal.
 * Both have to be attached after the model is filled and before it is updated. Fixed cases pin
 * down signals or end states, and random ones compare end states.
 */
#include "Velmora/Diff/ItemModelUpdates.h"

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QStringList>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace velmora::diff;

namespace {

// A list model over a vector of strings, optionally below one fixed header row.
class RowsModel : public ItemModelUpdates<QAbstractListModel> {
public:
    // Header rows push the data down in the model: with one of them, rows[0] is model row 1.
    explicit RowsModel(std::vector<QString> initial, int headerRows = 0)
        : rows(std::move(initial))
        , header(headerRows)
    {
    }
    std::vector<QString> rows;
    int header = 0;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A list row has no children, so a valid parent reports zero.
        return parent.isValid() ? 0 : int(rows.size()) + header;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || role != Qt::DisplayRole)
            return {};
        return index.row() < header ? QStringLiteral("header") : rows[std::size_t(index.row() - header)];
    }

    using ItemModelUpdates::applyRowBatch;
    using ItemModelUpdates::applyRowPatches;
    using ItemModelUpdates::updateRows;
};

// Follows the model's signals the way a view does and keeps its own copy of the rows, so a wrong
// row number in any signal shows up as a wrong copy.
struct Mirror {
    QStringList rows;
    QStringList log;

    // Copies the current rows and then listens. The lambdas hold this object's address and no
    // receiver ends the connections, so the mirror must stay in place for as long as the model
    // reports changes.
    explicit Mirror(QAbstractItemModel& model)
    {
        for (int r = 0; r < model.rowCount(); ++r)
            rows << model.index(r, 0).data().toString();
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
            [this, &model](const QModelIndex& p, int first, int last) {
                log << QStringLiteral("insert %1-%2").arg(first).arg(last);
                // The texts are read while the signal is handled, so the model must already hold
                // the new rows by then. Going upwards keeps each insert position right.
                for (int r = first; r <= last; ++r)
                    rows.insert(r, model.index(r, 0, p).data().toString());
            });
        QObject::connect(
            &model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
                log << QStringLiteral("remove %1-%2").arg(first).arg(last);
                // last is inclusive, so rows 1 to 2 are 2 - 1 + 1 = 2 rows.
                rows.remove(first, last - first + 1);
            });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
            [this](const QModelIndex&, int start, int end, const QModelIndex&, int row) {
                log << QStringLiteral("move %1-%2 to %3").arg(start).arg(end).arg(row);
                const QStringList moving = rows.mid(start, end - start + 1);
                rows.remove(start, end - start + 1);
                // Qt counts the destination before the rows are taken out, so a move down is
                // corrected by their number: "move 0-0 to 2" puts the row at 2 - 1 = 1. A move up
                // needs no correction.
                int at = row > end ? row - int(moving.size()) : row;
                for (const QString& m : moving)
                    rows.insert(at++, m);
            });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
            [this, &model](const QModelIndex& from, const QModelIndex& to) {
                log << QStringLiteral("change %1-%2").arg(from.row()).arg(to.row());
                for (int r = from.row(); r <= to.row(); ++r)
                    rows[r] = model.index(r, 0).data().toString();
            });
        // A reset is logged but the copy is not refreshed, so a model that resets instead of
        // reporting its steps is noticed.
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { log << "reset"; });
    }
};

// Makes one string per letter; an empty text gives an empty vector.
std::vector<QString> strings(const char* letters)
{
    std::vector<QString> out;
    for (const char* c = letters; *c; ++c)
        out.emplace_back(QChar(*c));
    return out;
}

QStringList list(const std::vector<QString>& v)
{
    return QStringList(v.begin(), v.end());
}

TEST(ItemModelUpdates, ReportsEachStepAsQtExpectsIt)
{
    struct Case {
        const char* source;
        const char* target;
        int header;
        QStringList log;
    };
    const Case cases[] = {
        { "abc", "abc", 0, {} },
        { "abcd", "dabc", 0, { "move 3-3 to 0" } },
        { "ab", "ba", 0, { "move 0-0 to 2" } }, // a move down names the row after its final place
        { "abc", "ac", 0, { "remove 1-1" } },
        { "abc", "bc", 1, { "remove 1-1" } }, // below a header row, data row 0 is model row 1
        { "a", "b", 0, { "remove 0-0", "insert 0-0" } },
    };
    for (const Case& c : cases) {
        RowsModel model(strings(c.source), c.header);
        // The tester checks the model as its signals arrive and ends the program on a failure, so
        // it has to be attached before the update.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        Mirror mirror(model);
        // model.rows is both the source of the difference and the storage being edited, so it ends
        // up equal to the target. The last argument turns a data row into its model row.
        model.updateRows(
            model.rows, strings(c.target), std::equal_to<> {}, [h = c.header](int r) { return r + h; });
        EXPECT_EQ(mirror.log, c.log) << c.source << " -> " << c.target;
        EXPECT_EQ(list(model.rows), list(strings(c.target)));
    }
}

TEST(ItemModelUpdates, IndexPathTransformCountsOnlyTheItem)
{
    RowsModel model(strings("abc"));
    Mirror mirror(model);
    // The section goes from 0 to 5, yet the signal still names row 0 of the list: the item number
    // alone reaches it.
    model.updateRows(model.rows, strings("bc"), std::equal_to<> {}, [](IndexPath p) {
        return IndexPath { p.section + 5, p.item };
    });
    EXPECT_EQ(mirror.log, QStringList { "remove 0-0" });
}

TEST(ItemModelUpdates, BatchRemovesAndInsertsRunsInOneCall)
{
    RowsModel model(strings("abcdef"));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Mirror mirror(model);
    const auto target = strings("adexyf");
    // b and c leave rows 1 and 2, which gives "adef"; x and y then enter at rows 3 and 4. Each
    // pair of neighbours is reported as one range.
    model.applyRowBatch(model.rows, computeExtendedDiff(model.rows, target), target);
    EXPECT_EQ(mirror.log, (QStringList { "remove 1-2", "insert 3-4" }));
    EXPECT_EQ(mirror.rows, list(target));
}

// Elements that the predicate finds the same but that differ are replaced and reported as changed.
TEST(ItemModelUpdates, SameRowsWithNewContentsAreReportedAsChanged)
{
    RowsModel model({ "1:old", "2:x" });
    Mirror mirror(model);
    // The predicate compares the first character, so "1:old" and "1:new" are the same row. It
    // moves from 0 to 1 and is then replaced there, while "2:x" is identical and causes no change
    // signal.
    const std::vector<QString> target = { "2:x", "1:new" };
    model.updateRows(
        model.rows, target, [](const QString& a, const QString& b) { return a.left(1) == b.left(1); });
    EXPECT_EQ(mirror.log, (QStringList { "move 0-0 to 2", "change 1-1" }));
    EXPECT_EQ(mirror.rows, list(target));
}

TEST(ItemModelUpdates, RandomUpdatesKeepViewsAndModelInStep)
{
    std::mt19937 rng(8);
    auto randomRows = [&] {
        // Up to nine rows from five letters, so empty lists and repeated rows can both come up.
        std::vector<QString> rows(std::uniform_int_distribution<int>(0, 9)(rng));
        for (auto& r : rows)
            r = QString(QChar('a' + std::uniform_int_distribution<int>(0, 4)(rng)));
        return rows;
    };
    for (int round = 0; round < 300; ++round) {
        // Within six rounds each mix of batch or single steps, with and without a header, comes
        // up.
        const bool batch = round % 2;
        const int header = round % 3 == 0 ? 1 : 0;
        RowsModel model(randomRows(), header);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        Mirror mirror(model);
        // Copied now for the failure text, since the update overwrites the rows.
        const auto before = list(model.rows);
        const auto target = randomRows();
        if (batch)
            model.applyRowBatch(
                model.rows, computeExtendedDiff(model.rows, target), target, [header](IndexPath p) {
                    return IndexPath { p.section, p.item + header };
                });
        else
            model.updateRows(model.rows, target, std::equal_to<> {}, [header](int r) { return r + header; });
        QStringList expected = list(target);
        // The mirror read the header row from the model when it was made, so the expected list
        // needs that row too.
        if (header)
            expected.prepend("header");
        ASSERT_EQ(mirror.rows, expected)
            << before.join("").toStdString() << " -> " << list(target).join("").toStdString()
            << (batch ? " (batch)" : "") << ": " << mirror.log.join(", ").toStdString();
        ASSERT_EQ(list(model.rows), list(target));
    }
}

// Sections as top-level rows, their elements as child rows.
struct Section {
    QString key;
    std::vector<QString> items;
    // Compares key and items, so the final comparison also notices a wrong item. During the
    // update, sections are matched by sameKey instead.
    bool operator==(const Section&) const = default;

    // The mix-in edits a section's rows through these.
    using value_type = QString;
    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    // Like a standard container, insert and erase take a position and return the vector's
    // iterator.
    auto insert(std::vector<QString>::const_iterator at, const QString& v) { return items.insert(at, v); }
    auto erase(std::vector<QString>::const_iterator at) { return items.erase(at); }
};

// A tree of two levels, with sections at the top and their items as children. The internal id
// tells the levels apart, and the texts are looked up in sections when asked for, so an edit there
// shows at once.
class SectionsModel : public ItemModelUpdates<QAbstractItemModel> {
public:
    std::vector<Section> sections;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override
    {
        // hasIndex tests the position against rowCount and columnCount, so a request out of range
        // gives an invalid index.
        if (!hasIndex(row, column, parent))
            return {};
        // Internal id 0 marks a section; an item carries its section's row + 1.
        return createIndex(row, column, parent.isValid() ? quintptr(parent.row() + 1) : quintptr(0));
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        if (!child.isValid() || child.internalId() == 0)
            return {};
        // Undoes the + 1 made in index: an item in the section at row 2 carries 3 and gets row 2
        // back. The parent itself gets id 0, the mark of a section.
        return createIndex(int(child.internalId() - 1), 0, quintptr(0));
    }
    int rowCount(const QModelIndex& parent = {}) const override
    {
        if (!parent.isValid())
            return int(sections.size());
        // An item has no children, which ends the tree at the second level.
        if (parent.internalId() != 0)
            return 0;
        return int(sections[std::size_t(parent.row())].items.size());
    }
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || role != Qt::DisplayRole)
            return {};
        if (index.internalId() == 0)
            return sections[std::size_t(index.row())].key;
        return sections[std::size_t(index.internalId() - 1)].items[std::size_t(index.row())];
    }

    using ItemModelUpdates::updateItemsAndSections;

    // Everything the model shows, as text: "k1[a,b] k2[c]".
    QString dump() const
    {
        // Goes through rowCount, index and data as a view would, so a mistake in the tree shows in
        // the text even when the vector is right.
        QStringList parts;
        for (int s = 0; s < rowCount(); ++s) {
            const QModelIndex section = index(s, 0);
            QStringList items;
            for (int i = 0; i < rowCount(section); ++i)
                items << index(i, 0, section).data().toString();
            parts << section.data().toString() + "[" + items.join(",") + "]";
        }
        return parts.join(" ");
    }
};

Section section(const char* key, const char* items)
{
    return { QString::fromLatin1(key), strings(items) };
}

// Two sections with one key are the same section even when their items differ, so the section is
// kept and its items are updated.
bool sameKey(const Section& a, const Section& b)
{
    return a.key == b.key;
}

// Builds the same text straight from the vector, as the value that the model's own dump is
// compared with.
QString dump(const std::vector<Section>& sections)
{
    QStringList parts;
    for (const auto& s : sections)
        parts << s.key + "[" + list(s.items).join(",") + "]";
    return parts.join(" ");
}

TEST(ItemModelUpdates, SectionsAndTheirItems)
{
    // In the first case k1 and k2 swap places while k1 loses a and k2 gains d, so section moves
    // and item edits meet in one update. Other cases start or end with nothing, and one drops a
    // section that has no items.
    const std::vector<std::pair<std::vector<Section>, std::vector<Section>>> cases = {
        { { section("k1", "ab"), section("k2", "c") }, { section("k2", "cd"), section("k1", "b") } },
        { { section("k0", "q"), section("k1", "ax"), section("k2", "b") },
            { section("k0", "qz"), section("k2", "b"), section("k1", "ay") } },
        { { section("k1", "abc"), section("k2", "x") }, { section("k2", "x"), section("k1", "cab") } },
        { {}, { section("k1", "a") } },
        { { section("k1", "a"), section("k2", "b") }, {} },
        { { section("k1", "a"), section("k2", "b"), section("k3", "") },
            { section("k4", "z"), section("k2", "bb") } },
    };
    for (const auto& [source, target] : cases) {
        SectionsModel model;
        // Filled without signals, which is possible because nothing listens yet.
        model.sections = source;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.updateItemsAndSections(model.sections, target, sameKey);
        // This check goes through the model's functions, the next one compares the data itself.
        EXPECT_EQ(model.dump(), dump(target)) << dump(source).toStdString();
        EXPECT_EQ(model.sections, target);
    }
}

TEST(ItemModelUpdates, RandomSectionUpdatesKeepTheModelConsistent)
{
    std::mt19937 rng(21);
    auto randomSections = [&] {
        std::vector<Section> sections;
        // Six distinct keys are shuffled and at most five kept, so no key repeats within a list,
        // while sections can come, go and change places between source and target.
        std::vector<int> keys = { 0, 1, 2, 3, 4, 5 };
        std::shuffle(keys.begin(), keys.end(), rng);
        keys.resize(std::uniform_int_distribution<std::size_t>(0, 5)(rng));
        for (int k : keys) {
            Section s { QStringLiteral("k%1").arg(k), {} };
            // Up to five items from four letters, so empty sections and repeated items can come
            // up.
            for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n)
                s.items.emplace_back(QChar('a' + std::uniform_int_distribution<int>(0, 3)(rng)));
            sections.push_back(s);
        }
        return sections;
    };
    for (int round = 0; round < 150; ++round) {
        SectionsModel model;
        model.sections = randomSections();
        const auto target = randomSections();
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.updateItemsAndSections(model.sections, target, sameKey);
        ASSERT_EQ(model.dump(), dump(target));
    }
}

} // namespace
