#pragma once

namespace kyrane {

/// True when the command line asks for --stats over more than one file, or over a folder.
bool wantsManyStats(int argc, char** argv);
/// kyrane-export --stats FILE.csv|FOLDER...: one row per sequence of every file, led by the
/// file's name; the exit status (1 when a file could not be read, its rows left out).
int exportManyStats(int argc, char** argv);

/// True when the command line asks for --stats over an archive (--archive URL).
bool wantsArchiveStats(int argc, char** argv);
/// kyrane-export --stats --archive URL [--station ID] [--from DATE] [--to DATE]: the table of
/// kyrane-archive stats, one row per archived night; the exit status.
int exportArchiveStats(int argc, char** argv);

} // namespace kyrane
