/*
 * Runs the menu and focus lookups of axlet and pointelle, and the parser of key bindings, against
 * accessibility trees built in memory. The helpers turn short item specifications into elements
 * and hang them under a menu bar, and titleOf turns a found element into text the expectations can
 * compare. The tests go from judging one item, through searching whole trees, damaged and circular
 * ones among them, to the asynchronous lookUp. That last test installs a shared fake desktop with
 * a clock moved by hand, and must take it away again at its end.
 */
#include "Axlet/Axlet.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/MenuItemKey.h"
#include "Pointelle/Pointelle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace velmora;
using desktop::InMemoryAccessibilityElement;
using namespace std::chrono_literals;

namespace {

using Element = InMemoryAccessibilityElement::MutablePtr;

// The constructor is left implicit so that the tables can write an item as a braced list. A null
// pointer or nullopt means that the attribute is not set at all, which differs from a modifiers
// value of 0. The strings are not copied, so they must outlive the specification, as literals do.
struct ItemSpec {
    ItemSpec(const char* title, const char* identifier = nullptr, const char* cmdChar = nullptr,
        std::optional<int> modifiers = std::nullopt, std::optional<int> virtualKey = std::nullopt)
        : title(title)
        , identifier(identifier)
        , cmdChar(cmdChar)
        , modifiers(modifiers)
        , virtualKey(virtualKey)
    {
    }
    const char* title;
    const char* identifier;
    const char* cmdChar;
    std::optional<int> modifiers;
    std::optional<int> virtualKey;
};

Element item(const ItemSpec& spec)
{
    Element element = InMemoryAccessibilityElement::make();
    element->setValue(desktop::kAXTitleAttribute, QString::fromUtf8(spec.title));
    if (spec.identifier)
        element->setValue(desktop::kAXIdentifierAttribute, QString::fromUtf8(spec.identifier));
    if (spec.cmdChar)
        element->setValue(axlet::cmdCharAttribute, QString::fromUtf8(spec.cmdChar));
    if (spec.modifiers)
        element->setValue(axlet::cmdModifiersAttribute, *spec.modifiers);
    if (spec.virtualKey)
        element->setValue(axlet::cmdVirtualKeyAttribute, *spec.virtualKey);
    return element;
}

// An application whose menu bar holds one menu per list, each with the given items.
Element application(const QList<QList<ItemSpec>>& menus)
{
    Element bar
        = InMemoryAccessibilityElement::make({ { desktop::kAXTitleAttribute, QStringLiteral("bar") } });
    for (const QList<ItemSpec>& items : menus) {
        Element menu = InMemoryAccessibilityElement::make();
        for (const ItemSpec& spec : items)
            menu->append(item(spec));
        bar->append(menu);
    }
    Element app = InMemoryAccessibilityElement::make();
    app->setElement(desktop::kAXMenuBarAttribute, bar);
    return app;
}

// Keeps a missing element and an element without a title apart, so that a failed comparison shows
// which of the two it met.
QString titleOf(const axlet::ElementPtr& element)
{
    if (!element)
        return QStringLiteral("<none>");
    return axlet::title(*element).value_or(QStringLiteral("<untitled>"));
}

} // namespace

TEST(AccessibilityLookupTest, PasteAndCopyTestsAsTable)
{
    struct Case {
        ItemSpec spec;
        bool paste;
        bool copy;
    };
    // The identifier or the command key is enough by itself, which is why the row with "copy:" and
    // a plain V counts as both copy and paste. The key has to be the upper-case letter with
    // modifiers present and equal to 0: a missing modifiers attribute is not read as 0.
    const Case cases[] = {
        { { "id only", "paste:" }, true, false },
        { { "key only", "whatever", "V", 0 }, true, false },
        { { "lower-case v", nullptr, "v", 0 }, false, false },
        { { "shift", nullptr, "V", desktop::kMenuItemShift }, false, false },
        { { "no modifiers attribute", nullptr, "V" }, false, false },
        { { "copy by id", "copy:", "V", 0 }, true, true },
        { { "copy by key", nullptr, "C", 0 }, false, true },
        { { "cut id", "cut:" }, false, false },
        // The modifiers must be an integer: a text "0" is of another type.
        { { "typed wrong" }, false, false },
    };
    for (const Case& c : cases) {
        Element element = item(c.spec);
        // ItemSpec can carry modifiers only as an integer, so the text value for this row is set
        // on the element by hand.
        if (QByteArray(c.spec.title) == "typed wrong") {
            element->setValue(axlet::cmdCharAttribute, QStringLiteral("V"));
            element->setValue(axlet::cmdModifiersAttribute, QStringLiteral("0"));
        }
        EXPECT_EQ(pointelle::isPasteMenuItem(*element), c.paste) << c.spec.title;
        EXPECT_EQ(axlet::isCopyMenuItem(*element), c.copy) << c.spec.title;
    }
}

TEST(AccessibilityLookupTest, MenuLookupsSearchDepthFirstFromTheBar)
{
    // Edit before Tools: the first Paste met in depth-first order wins, although Tools has one too.
    const Element app = application({
        { { "Open", nullptr, "O", 0, Qt::Key_O } },
        { { "Copy", nullptr, "C", 0, Qt::Key_C }, { "Paste", nullptr, "V", 0, Qt::Key_V } },
        { { "Paste Special", nullptr, "V", 0, Qt::Key_V }, { "No key code", nullptr, "K", 0 } },
    });
    EXPECT_EQ(titleOf(pointelle::pasteMenuItem(*app)), QStringLiteral("Paste"));
    EXPECT_EQ(titleOf(axlet::copyMenuItem(*app)), QStringLiteral("Copy"));
    // "Paste Special" has the same character, modifiers and key code, so nothing but the order of
    // the search decides between the two.
    EXPECT_EQ(titleOf(axlet::findMenuItem(*app, QStringLiteral("V"), 0, Qt::Key_V)), QStringLiteral("Paste"));
    // Character and modifiers match, but the item carries no virtual key.
    EXPECT_EQ(axlet::findMenuItem(*app, QStringLiteral("K"), 0, Qt::Key_K), nullptr);
    // Titles are compared whole and with their case: the earlier "Paste" is not taken for "Paste
    // Special", and the lower-case spelling finds nothing.
    EXPECT_EQ(
        titleOf(axlet::findMenuItem(*app, QStringLiteral("Paste Special"))), QStringLiteral("Paste Special"));
    EXPECT_EQ(axlet::findMenuItem(*app, QStringLiteral("paste special")), nullptr);
    // The bar itself is tested first.
    EXPECT_EQ(titleOf(axlet::findMenuItem(*app, QStringLiteral("bar"))), QStringLiteral("bar"));
}

TEST(AccessibilityLookupTest, MissingOrUnreadableTreesGiveNone)
{
    const Element noBar = InMemoryAccessibilityElement::make();
    EXPECT_EQ(pointelle::pasteMenuItem(*noBar), nullptr);
    EXPECT_EQ(axlet::copyMenuItem(*noBar), nullptr);
    EXPECT_EQ(axlet::findMenuItem(*noBar, QStringLiteral("Paste")), nullptr);

    // A menu whose children cannot be read is skipped, and the search goes on with the next one.
    Element app = application({ { { "Paste", "paste:" } }, { { "Paste too", "paste:" } } });
    // The lookups hand out const elements, but these are the very objects application() made, so
    // casting back to the in-memory type is valid and the change shows in the tree that is
    // searched next.
    auto bar = std::const_pointer_cast<desktop::AccessibilityElement>(axlet::menuBar(*app));
    auto firstMenu = std::const_pointer_cast<desktop::AccessibilityElement>(axlet::children(*bar)->first());
    static_cast<InMemoryAccessibilityElement&>(*firstMenu).setChildrenUnreadable(true);
    // Both items would match by identifier, so the title is what tells that the first menu was
    // passed over.
    EXPECT_EQ(titleOf(pointelle::pasteMenuItem(*app)), QStringLiteral("Paste too"));
}

TEST(AccessibilityLookupTest, ATreeThatLeadsBackIntoItselfEndsTheSearch)
{
    // The one item is no Paste, so the search cannot stop early: it has to go through the whole
    // tree, meet the bar again below itself and still come to an end.
    Element app = application({ { { "Open", nullptr, "O", 0, Qt::Key_O } } });
    auto bar = std::const_pointer_cast<desktop::AccessibilityElement>(axlet::menuBar(*app));
    static_cast<InMemoryAccessibilityElement&>(*bar).append(bar); // the bar lists itself again
    EXPECT_EQ(pointelle::pasteMenuItem(*app), nullptr);
    // The bar itself is still met first.
    EXPECT_EQ(titleOf(axlet::findMenuItem(*app, QStringLiteral("bar"))), QStringLiteral("bar"));
    static_cast<InMemoryAccessibilityElement&>(*bar).clearChildren(); // breaks the ring of owners
}

TEST(AccessibilityLookupTest, SystemMenuItemsMatchTheirRawValueExactly)
{
    EXPECT_EQ(axlet::systemMenuItem(QStringLiteral("paste:")), axlet::SystemMenuItem::paste);
    EXPECT_EQ(axlet::systemMenuItem(QStringLiteral("cut:")), axlet::SystemMenuItem::cut);
    // Near misses: another case, the colon left out, nothing at all and a trailing space.
    for (const char* text : { "Paste:", "paste", "", "copy: " })
        EXPECT_EQ(axlet::systemMenuItem(QString::fromUtf8(text)), std::nullopt) << text;
}

TEST(AccessibilityLookupTest, KeyBindingsOfBothToolkits)
{
    using desktop::MenuItemKey;
    struct Case {
        const char* binding;
        std::optional<MenuItemKey> expected;
    };
    const int shift = desktop::kMenuItemShift;
    const int none = desktop::kMenuItemNoPrimary;
    // Two notations are read: names joined by plus signs, and modifiers in angle brackets, where a
    // binding with semicolons holds the shortcut in its third part. Control is the primary
    // modifier and adds nothing to the value, so "Ctrl+V" gives 0, while "<Alt>F4" lacks it and
    // gives the no-primary flag together with Alt. Letters come out in upper case.
    const Case cases[] = {
        { "Ctrl+V", MenuItemKey { "V", 0, Qt::Key_V } },
        { "Ctrl+Shift+V", MenuItemKey { "V", shift, Qt::Key_V } },
        { "p;<Alt>e:p;<Control>v", MenuItemKey { "V", 0, Qt::Key_V } },
        { "<Primary><Shift>c", MenuItemKey { "C", shift, Qt::Key_C } },
        { "<Alt>F4", MenuItemKey { "F4", none | desktop::kMenuItemAlt, Qt::Key_F4 } },
        { "Ctrl+Del", MenuItemKey { "Del", 0, Qt::Key_Delete } },
        // A mnemonic without a shortcut is no command key.
        { "e;;", std::nullopt },
        { "", std::nullopt },
        { "<Bogus>v", std::nullopt },
        { "<Control>", std::nullopt },
    };
    for (const Case& c : cases) {
        const auto key = desktop::menuItemKeyFromBinding(QString::fromUtf8(c.binding));
        // Presence is compared first and the fields only when both sides have a key, so a wrong
        // nullopt is reported and not dereferenced.
        EXPECT_EQ(key.has_value(), c.expected.has_value()) << c.binding;
        if (key && c.expected) {
            EXPECT_EQ(key->character, c.expected->character) << c.binding;
            EXPECT_EQ(key->modifiers, c.expected->modifiers) << c.binding;
            EXPECT_EQ(key->virtualKey, c.expected->virtualKey) << c.binding;
        }
    }
}

TEST(AccessibilityLookupTest, LookUpAnswersOnTheMainThreadOrNoneAfterTheTimeOut)
{
    auto fake = std::make_unique<desktop::FakeDesktop>();
    // setShared takes the ownership, so this plain pointer is kept for steering the fake. It may
    // be used until the shared desktop is replaced at the end of the test.
    desktop::FakeDesktop* desktopPtr = fake.get();
    desktop::Desktop::setShared(std::move(fake));

    Element window
        = InMemoryAccessibilityElement::make({ { desktop::kAXTitleAttribute, QStringLiteral("Doc") } });
    Element app = application({ { { "Paste", nullptr, "V", 0, Qt::Key_V } } });
    app->setElement(desktop::kAXFocusedWindowAttribute, window);
    Element systemWide = InMemoryAccessibilityElement::make();
    systemWide->setElement(desktop::kAXFocusedApplicationAttribute, app);
    desktopPtr->fakeSelectedText().setSystemWide(systemWide);

    auto job = [](const desktop::AccessibilityElement& root) -> QVariant {
        const axlet::ElementPtr focused = pointelle::focusedApplication(root);
        const axlet::ElementPtr paste = focused ? pointelle::pasteMenuItem(*focused) : nullptr;
        const axlet::ElementPtr windowElement = pointelle::focusedWindowOfFocusedApplication(root);
        return QStringList { titleOf(paste), titleOf(windowElement) };
    };
    std::vector<std::optional<QVariant>> answers;
    auto record = [&answers](std::optional<QVariant> answer) { answers.push_back(std::move(answer)); };

    pointelle::lookUp(400ms, nullptr, job, record);
    EXPECT_TRUE(answers.empty()); // never inside the call
    desktopPtr->clock().advance(10ms);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(answers[0]->toStringList(), (QStringList { QStringLiteral("Paste"), QStringLiteral("Doc") }));

    // A tree slower than the bound answers none, at the time-out.
    desktopPtr->fakeSelectedText().setDelay(1s);
    // The tree needs 1 s and the bound is 400 ms: at 399 ms there is still just the first answer,
    // and one millisecond later the second arrives without a value.
    pointelle::lookUp(400ms, nullptr, job, record);
    desktopPtr->clock().advance(399ms);
    EXPECT_EQ(answers.size(), 1u);
    desktopPtr->clock().advance(1ms);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].has_value());

    // A gone context drops the answer.
    desktopPtr->fakeSelectedText().setDelay(5ms);
    auto* context = new QObject;
    pointelle::lookUp(400ms, context, job, record);
    delete context;
    // 10 ms is past the tree's delay of 5 ms, so an answer would have been recorded by now if the
    // context were still alive.
    desktopPtr->clock().advance(10ms);
    EXPECT_EQ(answers.size(), 2u);

    desktop::Desktop::setShared(nullptr);
}
