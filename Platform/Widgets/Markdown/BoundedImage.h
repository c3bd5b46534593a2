#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QStringView>

namespace velmora::widgets {

// Images drawn from an answer are bounded by pixel count, whatever size they claim: a data: SVG of
// 520×100,000 or a formula made of a rule 400 em wide is drawn smaller, never at its own size.

inline constexpr int kMaxImageWidth = 520; // wider images are shown at this width
inline constexpr int kMaxImageHeight = 4096; // and taller ones at this height
inline constexpr qreal kImageScale = 2.0; // drawn sharp on scaled screens too
inline constexpr qsizetype kMaxImagePixels = 4 * 1024 * 1024; // one image
inline constexpr qsizetype kMaxDataImageBytes = 2 * 1024 * 1024;
inline constexpr int kMaxDecodedImageSide = 4096; // a raster image larger than this is not decoded

// The size an image is shown at and the size it is drawn at, for an image whose own size is
// `natural` (in device-independent pixels).
struct ImageFit {
    QSize logical;
    QSize pixels;
    bool isValid() const { return !logical.isEmpty() && !pixels.isEmpty(); }
    qsizetype pixelCount() const { return qsizetype(pixels.width()) * pixels.height(); }
    bool operator==(const ImageFit&) const = default;
};
ImageFit fitImage(QSizeF natural, qsizetype maxPixels = kMaxImagePixels);

// An SVG drawn at `fit`; null when it cannot be read. Safe on any thread.
QImage rasterizeSvg(const QByteArray& svg, const ImageFit& fit);

struct BoundedImage {
    QImage image; // null: refused (not an image, too large, broken)
    QSize logical; // the size to show it at
};
// The image of a data: URL, sanitized when it is an SVG, drawn or scaled to fit within `maxPixels`.
// Safe on any thread.
BoundedImage decodeDataImage(QStringView url, qsizetype maxPixels = kMaxImagePixels);

} // namespace velmora::widgets
