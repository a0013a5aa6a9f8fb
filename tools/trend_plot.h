#pragma once

#include "cli.h"

#include <QStringList>

namespace kyrane {

/// Draws the pictures of a trend with kyrane-plot --trend `arguments`, installed beside this
/// program: the exports load no GUI library. Its exit status, or `program`'s failure.
int drawTrendPictures(const cli::Program& program, const QStringList& arguments);

} // namespace kyrane
