#pragma once
// kyrane-archive serve: the archive's subscription to a network of stations. Readings, nights and
// registrations arrive from the broker and go into the archive store in batches; what cannot be
// read is rejected, counted and logged with its topic.

namespace kyrane {

/// Runs "kyrane-archive serve ARGS" (argv[1] is "serve"); the exit status.
int serveMain(int argc, char** argv);

} // namespace kyrane
