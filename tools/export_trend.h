#pragma once

namespace kyrane {

/// kyrane-export --trend FILE.csv|FOLDER...: the trend of the clear-dark sky; the exit status.
int exportTrend(int argc, char** argv);

} // namespace kyrane
