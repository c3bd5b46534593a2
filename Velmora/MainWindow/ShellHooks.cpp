#include "Velmora/MainWindow/ShellHooks.h"

namespace velmora::mainwindow {

ShellHooks& ShellHooks::shared()
{
    static ShellHooks hooks;
    return hooks;
}

} // namespace velmora::mainwindow
