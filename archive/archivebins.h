#pragma once

// A night's bins as its row keeps them, little-endian: the first bin (int32), then for each bin
// its count (uint32) and its min, max and mean (the bits of float32s): 16 bytes a bin, read back
// to the same floats. Its hourglass column the same way: a float32 a bin.

#include "nights.h"

#include <QByteArray>
#include <vector>

namespace kyrane {

/// The blob of a night row's bins, from the first bin's number.
QByteArray nightBinsBlob(int firstBin, const std::vector<NightBin>& bins);
/// Reads a blob of nightBinsBlob(); false when it is not a whole number of bins after the first
/// bin's number (a blob written by hand), and `firstBin` and `bins` are then unspecified.
bool nightBinsOfBlob(const QByteArray& blob, int& firstBin, std::vector<NightBin>& bins);

/// The blob of a night row's hourglass column: its floats' bits, little-endian.
QByteArray hourglassBlob(const std::vector<float>& hourglass);
/// Reads a blob of hourglassBlob(); false when it is not a whole number of floats.
bool hourglassOfBlob(const QByteArray& blob, std::vector<float>& hourglass);

} // namespace kyrane
