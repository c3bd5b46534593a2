/*
 * Shows a real EmojiPickerView and checks its layout, keyboard order, press animation and colours.
 * SetUp loads a catalogue of 65 entries, then builds the view model on the manager and the picker
 * on the view model. Tests act through the view model or by simulated mouse and key events, then
 * read the widgets, the grids' item models, the cell delegate or grabbed pixels. The Localizer is
 * shared by the whole process, so its language is set before the picker is built and reset in
 * TearDown.
 */
#include "Velmora/Bots/EmojiPickerView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/SearchBar.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/Bots/EmojiCategoryView.h"
#include "Velmora/Bots/EmojiCellDelegate.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"
#include "tests/support/FocusWalk.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

using namespace velmora;
using bots::EmojiCategory;
using bots::EmojiCategoryView;
using bots::EmojiCellDelegate;
using bots::EmojiManager;
using bots::EmojiPickerView;
using bots::EmojiPickerViewModel;

namespace {

// Whether `image` has a pixel within `tolerance` of `color` in each channel.
bool containsColor(const QImage& image, const QColor& color, int tolerance = 6)
{
    // A fixed format with plain alpha makes the channel comparison below independent of how the
    // grab was stored.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor pixel = argb.pixelColor(x, y);
            // Nearly transparent and half-blended pixels are left out, as their colour channels
            // say little about what is seen.
            if (pixel.alpha() > 250 && std::abs(pixel.red() - color.red()) <= tolerance
                && std::abs(pixel.green() - color.green()) <= tolerance
                && std::abs(pixel.blue() - color.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

// A picker over a small catalogue: five entries of their own and 60 flags, enough rows to scroll.
class EmojiPickerViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
        const QString path = home.path() + QStringLiteral("/emoji.json");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray json = R"([
            {"description":"grinning face","category":"Smileys & Emotion","aliases":["grin"],"emoji":"😀"},
            {"description":"fox","category":"Animals & Nature","aliases":[],"emoji":"🦊"},
            {"description":"dog face","category":"Animals & Nature","aliases":["pet"],"emoji":"🐶"},
            {"description":"airplane","category":"Travel & Places","aliases":[],"emoji":"✈️"},
            {"description":"light bulb","category":"Objects","aliases":["idea"],"emoji":"💡"})";
        // The literal above leaves the array open after five entries, so each flag brings its own
        // leading comma. All 60 share one emoji and differ in description: the full grid gets 65
        // rows, while the recent list can hold the flags only once.
        for (int i = 0; i < 60; ++i)
            json
                += QStringLiteral(R"(,{"description":"flag %1","category":"Flags","aliases":[],"emoji":"🏁"})")
                       .arg(i)
                       .toUtf8();
        json += "]";
        file.write(json);
        file.close();
        manager = std::make_unique<EmojiManager>(path);
        QSignalSpy loaded(manager.get(), &EmojiManager::loaded);
        manager->loadEmojis();
        ASSERT_TRUE(loaded.wait(10000));
        model = new EmojiPickerViewModel(manager.get());
        picker = std::make_unique<EmojiPickerView>(model);
        // The picker now owns the view model, which is why the fixture keeps just a raw pointer to
        // it. That pointer dangles once the picker is reset.
        model->setParent(picker.get());
        picker->show();
        // Visibility, focus and geometry checks need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
    }
    void TearDown() override
    {
        // Takes the view model along while the manager it was built on is still alive.
        picker.reset();
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
    }

    QStringList allGridTexts() const
    {
        QStringList texts;
        // Reads the item model rather than the screen, so rows scrolled out of sight are included
        // and the order is that of the filtered list.
        const QAbstractItemModel* cells = picker->allGrid()->model();
        for (int row = 0; row < cells->rowCount(); ++row)
            texts << cells->index(row, 0).data().toString();
        return texts;
    }

    // Returns null when no button has the category. The row built below holds one button per
    // category, so the first match is the only one.
    EmojiCategoryView* categoryButton(const QList<EmojiCategoryView*>& views, EmojiCategory category) const
    {
        for (EmojiCategoryView* view : views) {
            if (view->category() == category)
                return view;
        }
        return nullptr;
    }

    // With VELMORA_SCREENSHOT_DIR set, the picker is saved there for a look by hand.
    void screenshot(const QString& name) const
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        // Runs whether or not a picture is saved, so pending layout work is done and the test goes
        // the same way with and without the variable.
        QApplication::processEvents();
        if (!dir.isEmpty())
            picker->grab().save(dir + u'/' + name + QStringLiteral(".png"));
    }

    test::TempHome home;
    // Members are destroyed in reverse order, so the manager, declared before the picker, also
    // outlives it when TearDown is not what removes the picker.
    std::unique_ptr<EmojiManager> manager;
    EmojiPickerViewModel* model = nullptr;
    std::unique_ptr<EmojiPickerView> picker;
};

} // namespace

// The picker shows no category buttons, but the buttons stay a working part: a row of them over the
// picker's own view model narrows its list.
TEST_F(EmojiPickerViewTest, CategoryButtonsNarrowTheListAndShowWhichIsChosen)
{
    // Owns the buttons and lives on the stack, so they are gone before TearDown deletes the view
    // model they were given.
    QWidget row;
    auto* rowLayout = new QHBoxLayout(&row);
    QList<EmojiCategoryView*> views;
    for (const EmojiCategory category : bots::kAllEmojiCategories) {
        // Each button gets the picker's own view model; that is the whole link by which a click
        // here filters the picker's grid.
        views << new EmojiCategoryView(category, model, &row);
        rowLayout->addWidget(views.last());
    }
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    ASSERT_EQ(views.size(), 9) << "one button per category";
    for (EmojiCategoryView* view : views)
        EXPECT_EQ(view->labelColor(), widgets::secondaryColor) << "nothing chosen yet";

    struct Case {
        EmojiCategory click;
        QString search;
        QStringList expected;
    };
    // The cases run in order on one view model, so the second really is a repeated click. "PET"
    // finds the dog by its alias whatever the case. The last row is empty because the fox matches
    // the text but not the chosen category.
    const Case cases[] = {
        { EmojiCategory::animalsAndNature, {}, { "🦊", "🐶" } },
        { EmojiCategory::animalsAndNature, {}, { "🦊", "🐶" } }, // a second click keeps the filter
        { EmojiCategory::animalsAndNature, QStringLiteral("PET"), { "🐶" } },
        { EmojiCategory::objects, QStringLiteral("idea"), { "💡" } },
        { EmojiCategory::smileysAndEmotion, QStringLiteral("fox"), {} },
    };
    for (const auto& c : cases) {
        // The text is replaced for each case, while the category from the case before stays until
        // the click below.
        picker->searchBar()->setText(c.search);
        EmojiCategoryView* button = categoryButton(views, c.click);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(model->selectedCategory(), c.click);
        EXPECT_EQ(allGridTexts(), c.expected)
            << bots::rawValue(c.click).toStdString() << " / " << c.search.toStdString();
        for (EmojiCategoryView* view : views) {
            // Compares each button with the clicked one, so a previous choice that stayed marked
            // would fail as well.
            const bool chosen = view == button;
            EXPECT_EQ(view->isSelected(), chosen) << bots::rawValue(view->category()).toStdString();
            EXPECT_EQ(view->labelColor(), chosen ? widgets::fieldGray : widgets::secondaryColor);
        }
    }

    // The chosen button's name is drawn in the grey-blue, the others' in the secondary tint.
    picker->searchBar()->setText({});
    QTest::mouseClick(categoryButton(views, EmojiCategory::activities), Qt::LeftButton);
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        row.grab().save(dir + QStringLiteral("/emoji-category-row.png"));
    // The chosen button must contain the grey-blue and another must not. The second check has
    // meaning only while the two tints differ by more than the tolerance of 6 in some channel.
    EXPECT_TRUE(containsColor(
        categoryButton(views, EmojiCategory::activities)->grab().toImage(), widgets::fieldGray));
    EXPECT_FALSE(
        containsColor(categoryButton(views, EmojiCategory::flags)->grab().toImage(), widgets::fieldGray));
    EXPECT_TRUE(containsColor(
        categoryButton(views, EmojiCategory::flags)->grab().toImage(), widgets::secondaryColor));
}

// No category row: under the search row the scrolling column starts at once, the keyboard goes from
// the clear button straight to the emoji, and the whole catalogue is listed under "all".
TEST_F(EmojiPickerViewTest, NoCategoryRowStandsBetweenTheSearchAndTheEmoji)
{
    screenshot(QStringLiteral("emoji-picker-plain"));
    EXPECT_TRUE(picker->findChildren<EmojiCategoryView*>().isEmpty());
    // The three parts may differ in height, so the lowest edge among them counts as the end of the
    // row.
    int searchRowBottom = 0;
    for (QWidget* part : { static_cast<QWidget*>(picker->searchBar()),
             static_cast<QWidget*>(picker->shuffleButton()), static_cast<QWidget*>(picker->clearButton()) })
        searchRowBottom = std::max(searchRowBottom, part->geometry().bottom());
    // QRect::bottom() is the last row of pixels inside the rectangle: a part at top 0 with height
    // 30 has bottom 29, and the column must start at 30, with no gap.
    EXPECT_EQ(picker->scrollArea()->geometry().top(), searchRowBottom + 1);
    // Follows the focus chain from the clear button as Tab would, passing over widgets that are
    // hidden or do not accept Tab. The chain is a ring, so the walk ends at the clear button
    // itself if nothing else qualifies.
    const auto nextStop = [&] {
        QWidget* next = picker->clearButton()->nextInFocusChain();
        while (next != picker->clearButton() && !(next->isVisible() && (next->focusPolicy() & Qt::TabFocus)))
            next = next->nextInFocusChain();
        return next;
    };
    // Nothing used yet: the empty recent grid is passed by.
    EXPECT_EQ(nextStop(), picker->allGrid());
    model->pick(*manager->emoji(QStringLiteral("🦊")));
    // The first pick makes the recent grid visible, and it comes before the full grid in the
    // chain.
    EXPECT_EQ(nextStop(), picker->recentGrid());
    EXPECT_FALSE(model->selectedCategory());
    EXPECT_EQ(picker->allGrid()->model()->rowCount(), manager->emojis().size());
}

// Every place Tab stops at says what it is and shows that it has the focus, the two grids too.
TEST_F(EmojiPickerViewTest, EveryStopIsNamedAndShowsItsFocus)
{
    // Without a pick the recent grid would be hidden and Tab could not stop there.
    model->pick(*manager->emoji(QStringLiteral("🦊")));
    std::vector<QWidget*> reached;
    for (const test::FocusStop& stop : test::expectEveryStopNamedAndFocused(picker.get(), "emoji picker"))
        reached.push_back(stop.widget);
    // The walk hands back the stops it came to, so a grid that Tab misses would go unnoticed
    // without this check.
    for (QWidget* grid :
        { static_cast<QWidget*>(picker->recentGrid()), static_cast<QWidget*>(picker->allGrid()) })
        EXPECT_NE(std::find(reached.begin(), reached.end(), grid), reached.end())
            << grid->accessibleName().toStdString() << " is out of the keyboard's reach";

    // A click focuses a grid without the ring; the keyboard coming back to it rings it again.
    QListView* recent = picker->recentGrid();
    // Looks the ring up again on each call, so one created later is found; no ring at all counts
    // as not shown.
    const auto ringShown = [&] {
        const auto* ring = recent->findChild<QWidget*>(QStringLiteral("focusRing"));
        return ring && ring->isVisible();
    };
    // Puts the focus elsewhere first, so the click below has to move it into the grid.
    picker->searchBar()->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(
        recent->viewport(), Qt::LeftButton, {}, recent->visualRect(recent->model()->index(0, 0)).center());
    ASSERT_TRUE(recent->hasFocus());
    EXPECT_FALSE(ringShown()) << "after a click";
    // The clear button is the stop right before the recent grid, so a single Tab leads back to it.
    picker->clearButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(picker->clearButton(), Qt::Key_Tab);
    ASSERT_TRUE(recent->hasFocus());
    EXPECT_TRUE(ringShown()) << "after Tab";
}

TEST_F(EmojiPickerViewTest, APressedCellSpringsInAndBackOut)
{
    QListView* all = picker->allGrid();
    auto* cells = qobject_cast<EmojiCellDelegate*>(all->itemDelegate());
    ASSERT_TRUE(cells);
    // One animation serves all cells. It runs the press amount from 0 to 1 on a press and back on
    // release, and the cell's scale and background follow from it.
    QVariantAnimation* spring = cells->pressAnimation();
    const QModelIndex fox = all->model()->index(1, 0);
    const QModelIndex dog = all->model()->index(2, 0);
    const QPalette palette = all->palette();
    // The background of a fully pressed cell: the palette's Mid colour at 30 percent opacity.
    QColor pressedGrey = palette.color(QPalette::Mid);
    pressedGrey.setAlphaF(0.3);

    // At rest: full size on clear white.
    EXPECT_EQ(cells->scale(fox), 1.0);
    EXPECT_EQ(cells->background(fox, palette), widgets::transparentWhite);

    QTest::mousePress(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    EXPECT_EQ(cells->pressedIndex(), QPersistentModelIndex(fox));
    EXPECT_EQ(spring->state(), QAbstractAnimation::Running) << "the press animates";
    EXPECT_EQ(spring->startValue().toReal(), 0.0);
    EXPECT_EQ(spring->endValue().toReal(), 1.0);
    // Jumps to the end of the animation instead of waiting for it. At press amount 1 the scale is
    // 0.9, at 0 it is 1.0.
    spring->setCurrentTime(spring->duration());
    EXPECT_DOUBLE_EQ(cells->scale(fox), 0.9);
    EXPECT_EQ(cells->background(fox, palette), pressedGrey);
    EXPECT_EQ(cells->scale(dog), 1.0) << "only the held cell moves";

    // Let go halfway back and press again: the spring turns from where the cell is.
    QTest::mouseRelease(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    // The release forgets the pressed cell at once, although the animation still has to run back.
    EXPECT_FALSE(cells->pressedIndex().isValid());
    EXPECT_EQ(spring->state(), QAbstractAnimation::Running);
    EXPECT_EQ(spring->startValue().toReal(), 1.0);
    EXPECT_EQ(spring->endValue().toReal(), 0.0);
    // A quarter of the duration leaves the amount somewhere between the ends; the checks need no
    // more than that, whatever the curve gives.
    spring->setCurrentTime(spring->duration() / 4);
    const qreal halfway = cells->pressAmount(fox);
    EXPECT_GT(halfway, 0.0);
    EXPECT_LT(halfway, 1.0);
    QTest::mousePress(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    // Starting from the present amount keeps the cell from jumping when it is pressed again in
    // mid-release.
    EXPECT_EQ(spring->startValue().toReal(), halfway);
    EXPECT_EQ(spring->endValue().toReal(), 1.0);

    // A press on another cell lets the first one go at once.
    QTest::mouseRelease(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    // The fox's release is still running here. As the one animation now belongs to the dog, the
    // fox goes to rest immediately and the dog starts at 0 instead of taking over the fox's
    // amount.
    QTest::mousePress(all->viewport(), Qt::LeftButton, {}, all->visualRect(dog).center());
    EXPECT_EQ(cells->scale(fox), 1.0);
    EXPECT_EQ(spring->startValue().toReal(), 0.0);
    QTest::mouseRelease(all->viewport(), Qt::LeftButton, {}, all->visualRect(dog).center());
    spring->setCurrentTime(spring->duration());
    EXPECT_EQ(cells->scale(dog), 1.0);
    EXPECT_EQ(cells->background(dog, palette), widgets::transparentWhite);

    // Critically damped: from 0 to 1 without passing the end.
    qreal last = 0;
    // Samples 0, 0.05, 0.1 and so on up to 1. Each value may not fall below the last nor exceed 1,
    // which rules out any swing past the end. Dividing by 20.0 matters: whole-number division
    // would give 0 for all steps but the last.
    for (int step = 0; step <= 20; ++step) {
        const qreal value = EmojiCellDelegate::springProgress(step / 20.0);
        EXPECT_GE(value, last) << step;
        EXPECT_LE(value, 1.0) << step;
        last = value;
    }
    EXPECT_EQ(EmojiCellDelegate::springProgress(0), 0.0);
    EXPECT_DOUBLE_EQ(EmojiCellDelegate::springProgress(1), 1.0);
}

TEST_F(EmojiPickerViewTest, AFixedPanelWithOneScrollingColumnOfTenColumnGrids)
{
    // The first five rounds pick the five distinct entries, the other six pick 🏁. Eleven picks
    // thus make six recent emoji with the flag in front, which the end of this test relies on.
    for (int i = 0; i < 11; ++i)
        model->pick(*manager->emoji(i < 5 ? manager->emojis().at(i).emoji : QStringLiteral("🏁")));
    // Lets the layout take in the recent grid, which has just become visible, before any size is
    // read.
    QApplication::processEvents();
    screenshot(QStringLiteral("emoji-picker"));
    EXPECT_EQ(picker->size(), EmojiPickerView::kSize) << "the content does not stretch the panel";

    // Ten cells a row: the eleventh starts the next row under the first.
    QListView* all = picker->allGrid();
    // Rows 0, 9 and 10 are the first and last cell of the first line and the first cell of the
    // second.
    const QRect first = all->visualRect(all->model()->index(0, 0));
    const QRect tenth = all->visualRect(all->model()->index(9, 0));
    const QRect eleventh = all->visualRect(all->model()->index(10, 0));
    EXPECT_EQ(tenth.top(), first.top());
    EXPECT_EQ(eleventh.left(), first.left());
    EXPECT_EQ(eleventh.top(), first.top() + EmojiCellDelegate::kCellSide + 4);
    // Every row is laid out at full height; the one scroll view scrolls them.
    EXPECT_EQ(all->height(), 7 * (EmojiCellDelegate::kCellSide + 4)) << "65 entries in seven rows";
    // The grid has nothing to scroll by itself; the range is in the scroll area around it.
    EXPECT_EQ(all->verticalScrollBar()->maximum(), 0);
    QScrollBar* scroll = picker->scrollArea()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), 0);

    // The keyboard's cursor is kept in sight.
    QWidget* viewport = picker->scrollArea()->viewport();
    // visualRect is in the grid's own viewport coordinates, so the cell is mapped to the scroll
    // area's viewport before comparing. The whole cell must lie inside, not just a part.
    auto inSight = [&](int row) {
        const QRect cell = all->visualRect(all->model()->index(row, 0));
        const QRect shown(all->viewport()->mapTo(viewport, cell.topLeft()), cell.size());
        return viewport->rect().contains(shown);
    };
    const int last = all->model()->rowCount() - 1;
    // The last cell has to start out of sight, or finding it in sight later would prove nothing.
    ASSERT_FALSE(inSight(last));
    all->setFocus();
    all->setCurrentIndex(all->model()->index(last, 0));
    EXPECT_TRUE(inSight(last));
    EXPECT_GT(scroll->value(), 0);
    // Going back to the first cell checks the upward direction too, now that the column is
    // scrolled down.
    all->setCurrentIndex(all->model()->index(0, 0));
    EXPECT_TRUE(inSight(0));

    // The recent grid holds the last picks, newest first, in as many rows as they need.
    QListView* recent = picker->recentGrid();
    EXPECT_EQ(recent->model()->rowCount(), 6) << "the flags are one emoji";
    EXPECT_EQ(recent->model()->index(0, 0).data().toString(), QStringLiteral("🏁"));
    // Six cells fit on one line, so the recent grid is one line high although it was picked into
    // eleven times.
    EXPECT_EQ(recent->height(), EmojiCellDelegate::kCellSide + 4);
}

TEST_F(EmojiPickerViewTest, ShuffleAndClearShowTheirSymbolInTheFieldColourOnGrey)
{
    // Both buttons are grabbed before either is clicked, so the pixels show their resting look.
    for (QToolButton* button : { picker->shuffleButton(), picker->clearButton() }) {
        const QImage image = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(containsColor(image, widgets::fieldGray, 12)) << button->accessibleName().toStdString();
        // The corner is the pale grey background, not the panel's white.
        const QColor inside = image.pixelColor(image.width() / 2, 3);
        EXPECT_GT(inside.alpha(), 0) << button->accessibleName().toStdString();
        EXPECT_FALSE(button->accessibleName().isEmpty());
    }
    // The shuffle comes first because clear needs a selection to remove.
    picker->shuffleButton()->click();
    ASSERT_TRUE(model->selectedEmoji());
    picker->clearButton()->click();
    EXPECT_FALSE(model->selectedEmoji());
}

// In a fresh profile nothing has been used: no "Recently Used" heading stands over an empty space,
// and the catalogue's heading comes first. The first pick brings the heading and its grid.
TEST_F(EmojiPickerViewTest, TheRecentHeadingShowsOnlyOnceSomethingWasPicked)
{
    // Finds a heading by its translated text within the scrolled column. findChildren returns
    // hidden labels as well, so the recent heading is found before it is ever shown. Null means
    // that no label has that text.
    const auto heading = [&](const char* key) -> QLabel* {
        for (QLabel* label : picker->scrollArea()->widget()->findChildren<QLabel*>())
            if (label->text() == foundation::L(QString::fromLatin1(key)))
                return label;
        return nullptr;
    };
    QLabel* recent = heading("recently_used");
    QLabel* all = heading("all");
    ASSERT_TRUE(recent);
    ASSERT_TRUE(all);
    QApplication::processEvents();
    screenshot(QStringLiteral("emoji-picker-fresh"));
    EXPECT_FALSE(recent->isVisible());
    EXPECT_FALSE(picker->recentGrid()->isVisible());
    // Kept as a number, since the label's geometry changes after the pick. The heading must then
    // stand lower, pushed down by the recent heading and grid above it.
    const int allTopWhenFresh = all->geometry().top();

    model->pick(*manager->emoji(QStringLiteral("🦊")));
    // The layout moves its widgets when events are handled; without this the positions read below
    // could still be the old ones.
    QApplication::processEvents();
    EXPECT_TRUE(recent->isVisible());
    EXPECT_TRUE(picker->recentGrid()->isVisible());
    EXPECT_LT(recent->geometry().top(), picker->recentGrid()->geometry().top());
    EXPECT_GT(all->geometry().top(), allTopWhenFresh);
}
