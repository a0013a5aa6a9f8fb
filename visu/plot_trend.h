#pragma once

namespace kyrane {

/// kyrane-plot's --trend mode: the whole command line, as main() got it; the exit status.
int trendPlotMain(int argc, char** argv);

} // namespace kyrane
