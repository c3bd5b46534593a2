#pragma once

#include "Packages/Tollwick/Release.h"

#include <QFrame>

class QToolButton;

namespace velmora::tollwick {

class LocalizedChangelogView;
class Tollwick;

// One release as a collapsible section: its version and a chevron; expanded, its changelog.
class ReleaseRow : public QFrame {
    Q_OBJECT
public:
    ReleaseRow(Tollwick& updater, const Release& release, QWidget* parent = nullptr);

    const Release& release() const { return m_release; }
    bool isExpanded() const { return m_changelog != nullptr; }
    void toggle();
    LocalizedChangelogView* changelog() const { return m_changelog; }
    QToolButton* header() const { return m_header; }

private:
    Tollwick& m_updater;
    Release m_release;
    QToolButton* m_header;
    LocalizedChangelogView* m_changelog = nullptr;
};

} // namespace velmora::tollwick
