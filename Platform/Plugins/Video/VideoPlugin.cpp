// The onboarding's guide video: Qt Multimedia (GStreamer), loaded when the sheet is first shown.
#include "Platform/Plugins/LoopingVideo.h"

#include <QImage>
#include <QMediaPlayer>
#include <QPainter>
#include <QScopeGuard>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace velmora::plugins {

namespace {

// One 4:2:0 YCbCr frame's planes: luma at full size, chroma at half the size both ways, either in
// planes of their own (step 1) or interleaved in one (step 2).
struct ChromaPlanes {
    const uchar* cb = nullptr;
    const uchar* cr = nullptr;
    int stride = 0;
    int step = 1;
};

std::optional<ChromaPlanes> chromaPlanes(const QVideoFrame& frame)
{
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P:
        return ChromaPlanes { frame.bits(1), frame.bits(2), frame.bytesPerLine(1), 1 };
    case QVideoFrameFormat::Format_YV12:
        return ChromaPlanes { frame.bits(2), frame.bits(1), frame.bytesPerLine(1), 1 };
    case QVideoFrameFormat::Format_NV12:
        return ChromaPlanes { frame.bits(1), frame.bits(1) + 1, frame.bytesPerLine(1), 2 };
    case QVideoFrameFormat::Format_NV21:
        return ChromaPlanes { frame.bits(1) + 1, frame.bits(1), frame.bytesPerLine(1), 2 };
    default:
        return std::nullopt;
    }
}

// The frame as an image, converted here on the processor: Qt's own conversion (QVideoFrame::toImage)
// sets up an OpenGL context for it, and on X11 that stops the stream that is playing (Qt 6.4). RGB
// frames and the 4:2:0 YCbCr layouts decoders give; a null image for others.
QImage frameImage(QVideoFrame frame)
{
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    const auto unmap = qScopeGuard([&frame] { frame.unmap(); });
    const int width = frame.width();
    const int height = frame.height();
    if (const QImage::Format rgb = QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
        rgb != QImage::Format_Invalid)
        return QImage(frame.bits(0), width, height, frame.bytesPerLine(0), rgb).copy();
    const std::optional<ChromaPlanes> chroma = chromaPlanes(frame);
    if (!chroma)
        return {};
    const QVideoFrameFormat format = frame.surfaceFormat();
    // BT.709 for what says so (HD video), else BT.601; studio range unless the stream says full.
    const bool bt709 = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709;
    const bool fullRange = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    const double lumaScale = fullRange ? 1.0 : 255.0 / 219.0;
    const double chromaScale = fullRange ? 1.0 : 255.0 / 224.0;
    const int lumaOffset = fullRange ? 0 : 16;
    // In units of 1/65536.
    const auto fixed = [](double value) { return int(std::lround(value * 65536)); };
    const int yk = fixed(lumaScale);
    const int rv = fixed((bt709 ? 1.5748 : 1.402) * chromaScale);
    const int gu = fixed((bt709 ? 0.187324 : 0.344136) * chromaScale);
    const int gv = fixed((bt709 ? 0.468124 : 0.714136) * chromaScale);
    const int bu = fixed((bt709 ? 1.8556 : 1.772) * chromaScale);
    const auto clamp = [](int value) { return std::clamp(value >> 16, 0, 255); };

    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const uchar* luma = frame.bits(0) + y * frame.bytesPerLine(0);
        const uchar* cb = chroma->cb + (y / 2) * chroma->stride;
        const uchar* cr = chroma->cr + (y / 2) * chroma->stride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int l = (luma[x] - lumaOffset) * yk;
            const int u = cb[(x / 2) * chroma->step] - 128;
            const int v = cr[(x / 2) * chroma->step] - 128;
            out[x] = qRgb(clamp(l + rv * v), clamp(l - gu * u - gv * v), clamp(l + bu * u));
        }
    }
    return image;
}

// Frames come through a video sink and are painted as images: no native child window, so the video
// stacks with other widgets, follows the widget's clipping and shows in grabs, and a desktop without
// OpenGL shows it too.
class LoopingVideoView final : public QWidget {
public:
    LoopingVideoView(const QUrl& source, QWidget* parent, std::function<void(const QString&)> onFailure)
        : QWidget(parent)
        , m_player(new QMediaPlayer(this))
        , m_sink(new QVideoSink(this))
        , m_onFailure(std::move(onFailure))
    {
        setObjectName(QStringLiteral("loopingVideo"));
        // No audio output at all: the sound track is never played, and a silent video opens no
        // sound device.
        m_player->setVideoSink(m_sink);
        connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            const QImage image = frameImage(frame);
            if (image.isNull())
                return;
            m_frame = image;
            update();
        });
        // A player in error would try again at each show and each loop, and fail each time.
        connect(
            m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
                if (m_failed)
                    return;
                m_failed = true;
                m_player->stop();
                m_frame = QImage();
                update();
                if (m_onFailure)
                    m_onFailure(text);
            });
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia && !m_failed) {
                m_player->setPosition(0);
                m_player->play();
            }
        });
        m_player->setSource(source);
    }

protected:
    void showEvent(QShowEvent*) override
    {
        if (!m_failed)
            m_player->play();
    }
    void hideEvent(QHideEvent*) override { m_player->pause(); }

    void paintEvent(QPaintEvent*) override
    {
        if (m_frame.isNull())
            return;
        // Scaled to cover the whole area with the aspect kept; what overflows is cut off evenly.
        const QSize covering = m_frame.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        QRect target(QPoint(), covering);
        target.moveCenter(rect().center());
        QPainter painter(this);
        painter.setClipRect(rect());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_frame);
    }

private:
    QMediaPlayer* m_player;
    QVideoSink* m_sink;
    std::function<void(const QString&)> m_onFailure;
    bool m_failed = false;
    QImage m_frame;
};

} // namespace

class VideoPlugin final : public QObject, public LoopingVideoFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VELMORA_LOOPING_VIDEO_IID)
    Q_INTERFACES(velmora::plugins::LoopingVideoFactory)
public:
    QWidget* createLoopingVideo(
        const QUrl& source, QWidget* parent, std::function<void(const QString&)> onFailure) override
    {
        return new LoopingVideoView(source, parent, std::move(onFailure));
    }
};

} // namespace velmora::plugins

#include "VideoPlugin.moc"
