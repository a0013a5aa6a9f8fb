#pragma once

namespace kyrane {

/// True when the command line asks for --trend.
bool wantsTrend(int argc, char** argv);
/// kyrane-export --trend FILE.csv|FOLDER...: the trend of the clear-dark sky; the exit status.
/// Called before any application object is made: the pictures need a GUI one.
int exportTrend(int argc, char** argv);

} // namespace kyrane
