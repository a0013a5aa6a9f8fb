#pragma once

// An archived night back as the sequence it was imported from, and the bins the nights code
// makes of it: what the importer, the readers and the migrations share.

#include "archiverecords.h"
#include "csvreader.h"
#include "night.h"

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

/// The station profiles the archive holds, as a stations file would give them: the nights code
/// sees an archived night as it saw its file.
StationBook stationBookOf(const std::vector<StationSummary>& stations);

/// The profile a night's clear figures are made with, spelt out: the zero points in force over
/// its span (ms), the site its header lines give with `station`'s signs and altitude, and the
/// station's zone. Two equal bases give the same figures from the same readings.
std::string clearBasisOf(const Station& station, const NightRecord& night);

/// Gives `night` the clear figures of its sequence seen through `view` (`stats`, and the
/// `conditions` they were made of), its hourglass column when it is a point of the trend, and
/// the basis they were made with.
void setClearFigures(NightRecord& night, const NightView& view, const SequenceStats& stats,
    const SkyConditions& conditions);

/// Gives `night` the clear figures of `sequence` (its own, from its readings) with `station`'s
/// profile, the sun and the moon read off `cache`'s season as on import.
void addClearOfSequence(
    NightRecord& night, const CsvSequence& sequence, const Station& station, NightViewCache& cache);

} // namespace kyrane
