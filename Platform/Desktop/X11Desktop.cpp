#include "Platform/Desktop/Desktop.h"

namespace velmora::desktop {

std::unique_ptr<Desktop> Desktop::createX11(QString* whyNot)
{
    if (whyNot)
        *whyNot = QStringLiteral("the X11 backend is not built yet");
    return nullptr;
}

} // namespace velmora::desktop
