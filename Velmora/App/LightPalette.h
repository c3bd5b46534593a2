#pragma once

class QApplication;

namespace velmora::app {

// Fusion with a fixed light palette: the program looks the same whatever the desktop's theme.
void applyLightAppearance(QApplication& app);

} // namespace velmora::app
