#pragma once
// kyrane-archive serve: the options and the signals of the archive's subscription to a network
// of stations (the service itself is ingest/'s IngestService).

namespace kyrane {

/// Runs "kyrane-archive serve ARGS" (argv[1] is "serve"); the exit status.
int serveMain(int argc, char** argv);

} // namespace kyrane
