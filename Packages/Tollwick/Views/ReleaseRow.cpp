/*
 * A header button creates and deletes the changelog view beneath it. The m_changelog pointer is
 * the only record of the state: null means collapsed, and the chevron and checked state are set
 * from it.
 */
#include "Packages/Tollwick/Views/ReleaseRow.h"

#include "Packages/Tollwick/Views/LocalizedChangelogView.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::tollwick {

ReleaseRow::ReleaseRow(Tollwick& updater, const Release& release, QWidget* parent)
    : QFrame(parent)
    , m_updater(updater)
    , m_release(release)
    , m_header(new QToolButton(this))
{
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    m_header->setText(release.tag_name.text());
    m_header->setIcon(widgets::symbolIcon(QStringLiteral("chevron.right")));
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setLayoutDirection(Qt::RightToLeft); // the chevron at the trailing end
    m_header->setAutoRaise(true);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_header->setCheckable(true);
    m_header->setToolTip(foundation::L(QStringLiteral("updater.release_toggle")));
    m_header->setAccessibleName(release.tag_name.text());
    layout->addWidget(m_header);
    // Connected to clicked(), which setChecked() does not emit, so toggle() cannot call itself.
    connect(m_header, &QToolButton::clicked, this, &ReleaseRow::toggle);
}

void ReleaseRow::toggle()
{
    if (m_changelog) {
        // Collapsing discards the view with its text; expanding loads afresh.
        delete m_changelog;
        // isExpanded() and the lines below read this pointer, so it must not keep the deleted
        // address.
        m_changelog = nullptr;
    } else {
        m_changelog = new LocalizedChangelogView(m_updater, this);
        m_changelog->setRelease(m_release);
        layout()->addWidget(m_changelog);
        m_changelog->show();
        // In a visible row show() has already loaded through showEvent(), and this call finds the
        // same key. In a hidden row the load waits until the row appears.
        if (isVisible())
            m_changelog->refresh();
    }
    // A click has already flipped the button, but a direct call of toggle() has not; this brings
    // both to the same state.
    m_header->setChecked(m_changelog != nullptr);
    m_header->setIcon(
        widgets::symbolIcon(m_changelog ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right")));
}

} // namespace velmora::tollwick
