#pragma once

#include "cli.h"

#include <QtGlobal>
#include <string>

namespace kyrane {

/// kyrane-plot's --nights mode: the whole command line, as main() got it; the exit status.
int nightsPlotMain(int argc, char** argv);

/// The options of both modes: --png OUT.png, and --size WxH (each side from 1 to 20000 pixels;
/// a larger image is almost surely a typing error).
cli::Option pngOption(std::string& png);
cli::Option sizeOption(int& width, int& height);

/// Qt's messages on standard error, but for the offscreen platform's notice about a missing
/// runtime folder (the rule for batch jobs and services), which is no fault of the plot.
void quietMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

} // namespace kyrane
