#pragma once
// The PNG encoder of the chart images: one pass over the rows, a single row filter and zlib's
// fastest level, for images that are mostly flat colour with thin lines.

#include <QByteArray>

class QImage;

namespace kyrane {

/// `image` as the bytes of a PNG file: 8-bit RGB, or RGBA when the image has an alpha channel,
/// with the image's resolution (dots per metre) when it has one. Empty for a null image. Throws
/// std::bad_alloc when memory runs out.
QByteArray encodePng(const QImage& image);

} // namespace kyrane
