/*
 * Computes bounded sizes for images and decodes data: URLs into images of those sizes.
 * decodeDataImage checks lengths, decodes the payload and takes one of two paths: an SVG is
 * sanitized, measured and drawn by rasterizeSvg, while a raster image has its size checked before
 * its pixels are read. Both paths get their sizes from fitImage, which keeps the size shown apart
 * from the pixels drawn. A refusal gives a null image.
 */
#include "Platform/Widgets/Markdown/BoundedImage.h"

#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace velmora::widgets {

ImageFit fitImage(QSizeF natural, qsizetype maxPixels)
{
    qreal width = natural.width();
    qreal height = natural.height();
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0) || maxPixels <= 0)
        return {};
    if (width > kMaxImageWidth) {
        height *= kMaxImageWidth / width;
        width = kMaxImageWidth;
    }
    // Runs after the width limit and scales both sides: 520×100,000 becomes about 21×4096, drawn
    // at 42×8192 pixels.
    if (height > kMaxImageHeight) {
        width *= kMaxImageHeight / height;
        height = kMaxImageHeight;
    }
    // Shown smaller still when even one pixel per point would pass the cap.
    if (width * height > qreal(maxPixels)) {
        // The square root spreads the cut over both sides: 200×200 under a cap of 10,000 shrinks
        // by 0.5 to 100×100.
        const qreal shrink = std::sqrt(qreal(maxPixels) / (width * height));
        width *= shrink;
        height *= shrink;
    }
    ImageFit fit;
    fit.logical = QSize(std::max(1, int(width)), std::max(1, int(height)));
    // Measured again because raising a side to 1 can pass the cap: 100×1 under a cap of 4 shrinks
    // to 20×0.2, becomes 20×1 and is refused.
    const qreal area = qreal(fit.logical.width()) * fit.logical.height();
    if (area > qreal(maxPixels))
        return {}; // a cap below a pixel's width
    // The area is within the cap here, so the root is at least 1. A 520×4096 image gets about 1.4
    // instead of 2, and rounding down keeps 729×5747 under the default cap.
    const qreal scale = std::clamp(std::sqrt(qreal(maxPixels) / area), 1.0, kImageScale);
    fit.pixels = QSize(
        std::max(1, int(fit.logical.width() * scale)), std::max(1, int(fit.logical.height() * scale)));
    return fit;
}

QImage rasterizeSvg(const QByteArray& svg, const ImageFit& fit)
{
    if (!fit.isValid())
        return {};
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    QImage image(fit.pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(fit.pixels)));
    painter.end();
    // Makes the image show at its logical width: 42 pixels over 21 give a ratio of 2.
    image.setDevicePixelRatio(qreal(fit.pixels.width()) / fit.logical.width());
    return image;
}

// The length check comes before any copy or decoding: base64 spends 4 characters on 3 bytes, and
// 256 more leave room for the header.
BoundedImage decodeDataImage(QStringView url, qsizetype maxPixels)
{
    // "data:" [mime] [";base64"] "," payload
    if (!url.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)
        || url.size() > kMaxDataImageBytes * 4 / 3 + 256)
        return {};
    const qsizetype comma = url.indexOf(QLatin1Char(','));
    if (comma < 0)
        return {};
    const QString header = url.mid(5, comma - 5).toString().toLower();
    const QByteArray payload = url.mid(comma + 1).toLatin1();
    const QByteArray bytes = header.endsWith(QLatin1String(";base64"))
        ? QByteArray::fromBase64(payload)
        : QByteArray::fromPercentEncoding(payload);
    // Checked again after decoding, since unescaped percent-encoded text can yield one byte per
    // character and pass the limit.
    if (bytes.isEmpty() || bytes.size() > kMaxDataImageBytes)
        return {};
    if (header.startsWith(QLatin1String("image/svg+xml"))) {
        const QByteArray svg = sanitizeSvg(bytes);
        QSvgRenderer probe(svg);
        if (!probe.isValid())
            return {};
        QSizeF size = probe.defaultSize();
        // An SVG without a usable size of its own is treated as 200×200.
        if (size.isEmpty())
            size = QSizeF(200, 200);
        const ImageFit fit = fitImage(size, maxPixels);
        return { rasterizeSvg(svg, fit), fit.logical };
    }
    if (!header.startsWith(QLatin1String("image/")))
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // A format whose reader cannot tell the size before decoding is refused below.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxDecodedImageSide || size.height() > kMaxDecodedImageSide)
        return {};
    const ImageFit fit = fitImage(QSizeF(size), maxPixels);
    if (!fit.isValid())
        return {};
    // Never drawn larger than it is.
    const QSize pixels = fit.pixels.width() >= size.width() ? size : fit.pixels;
    if (pixels != size)
        reader.setScaledSize(pixels);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.size() != pixels) // a decoder that ignores the scaled size
        image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Taken from the real width, as small images are not enlarged: 1000×500 is shown at 520×260
    // and keeps its 1000 pixels, a ratio of about 1.92.
    image.setDevicePixelRatio(qreal(image.width()) / fit.logical.width());
    return { image, fit.logical };
}

} // namespace velmora::widgets
