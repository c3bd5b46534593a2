#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QUrl;
class QWidget;

namespace velmora::plugins {

// Video through Qt Multimedia (in the plugin kVideoPlugin). Main thread.
class LoopingVideoFactory {
public:
    virtual ~LoopingVideoFactory() = default;
    // A widget that plays `source` (a file or a "qrc:" resource) while it is shown: without sound or
    // controls, filling the widget (the aspect kept, the overflow cropped), and from the beginning again
    // at its end. It paints nothing before the first frame, so what lies below it shows until then.
    // When the player fails it stops for good, paints nothing more and calls `onFailure` once with
    // the player's reason.
    virtual QWidget* createLoopingVideo(
        const QUrl& source, QWidget* parent, std::function<void(const QString& reason)> onFailure)
        = 0;
};

inline constexpr char kVideoPlugin[] = "velmora-video";

} // namespace velmora::plugins

#define VELMORA_LOOPING_VIDEO_IID "app.velmora.LoopingVideoFactory/2"
Q_DECLARE_INTERFACE(velmora::plugins::LoopingVideoFactory, VELMORA_LOOPING_VIDEO_IID)
