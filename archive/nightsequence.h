#pragma once

// An archived night back as the sequence it was imported from, and the bins the nights code
// makes of it: what the importer, the readers and the migrations share.

#include "archiverecords.h"
#include "csvreader.h"

#include <string>
#include <vector>

namespace kyrane {

/// A night back as the sequence it was imported from: its header lines, and its readings'
/// stamps as the photometer counted them.
CsvSequence sequenceOf(const NightRecord& night, const std::vector<Reading>& readings);

/// Gives `night` the bins the nights code makes of `readings` (its own, in order of instant) in
/// the time zone `zone` (an IANA name): what its row keeps for the pictures of many nights.
void addBinsOfReadings(
    NightRecord& night, const std::vector<Reading>& readings, const std::string& zone);

} // namespace kyrane
