#pragma once

#include "fake_dialogs.h"
#include "sky.h"
#include "timemodel.h"
#include "worked_example.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace kyrane::test {

using testing::FakeDialogs;

/// Writes `lines`, each ended by CR LF as the converter writes them.
inline void writeCsv(const QString& path, const QStringList& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    for (const QString& line : lines)
        file.write(line.toLatin1() + "\r\n");
}

/// One sequence of `measures` measures, one every 1/100 s from 0, under header lines as long as
/// the photometer writes them.
inline void writeLongSequence(const QString& path, int measures)
{
    QByteArray text = "Id : 0000042\r\nDate : 2017/05/23\r\nTime : 21:45:30\r\n"
                      "Latitude : 48_59.99999\r\nLongitude : 005_59.99999\r\n";
    text.reserve(text.size() + qsizetype(measures) * 18);
    for (int i = 0; i < measures; ++i)
        text += QByteArray::number(i).rightJustified(7, '0') + ";00004660\r\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

/// The converter's worked example: one header block and two measures, a line each.
inline const QStringList workedExample =
    QString::fromStdString(worked::Csv).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);

/// Five header lines for block `n`, each carrying n so that every label differs between blocks.
inline QStringList header(int n)
{
    const QString d = QString::number(n);
    return { "Id : 000000" + d, "Date : 2020/01/0" + d, "Time : 0" + d + ":00:00",
        "Latitude : 4" + d + "_00.00000", "Longitude : 00" + d + "_00.00000" };
}

/// A season of a station into one file, a header block a night: `nights` evenings from `first`
/// (days since 1970-01-01) at 43° N 5° E, each from the sun at -6° in the evening to -6° in the
/// morning, a measure every `every` seconds, the sky at 21.4 mag/arcsec^2 (raw 1000 with a zero
/// point of 28.9) and up to 8 magnitudes brighter towards the ends. Every `skip`-th evening is
/// left out (0: none).
inline void writeSeason(
    const QString& path, std::int64_t first, int nights, int every, int skip = 0)
{
    const Site site { 43.285, 5.392, 0 };
    SeasonEphemeris season(ChartMoonStep, ChartSunStep);
    QByteArray text;
    char line[64];
    for (int n = 0; n < nights; ++n) {
        if (skip > 0 && n % skip == skip - 1)
            continue;
        const double noon = double(first + n) * 86400 + 11 * 3600;
        const SkyTrack sky(site, noon, noon + 86400, &season.hourly());
        const double start = sky.sunCrossing(noon, noon + 86400, CivilAltitude, true);
        const double end = sky.sunCrossing(start, noon + 86400, CivilAltitude, false);
        const auto startDay = static_cast<std::int64_t>(std::floor(start / 86400));
        const auto second = static_cast<int>(start - double(startDay) * 86400);
        text += QByteArray::fromStdString(
            headerBlock("0000042", startDay, second, "43_17.10000", "005_23.52000"));
        for (double t = start; t <= end; t += every) {
            const double hours = std::min(t - start, end - t) / 3600;
            const double msas = 21.4 - 8 * std::max(0.0, 1 - hours / 1.5);
            const auto raw = static_cast<long>(std::pow(10.0, (28.9 - msas) / 2.5));
            std::snprintf(line, sizeof line, "%07ld;%08ld\r\n",
                std::lround((t - double(startDay) * 86400) * 100), raw);
            text += line;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

/// The station profile of writeSeason's station: its zone and zero point.
inline const QStringList seasonStations { "[0000042]", "timezone = Europe/Paris",
    "zeropoint = 2000-01-01 28.9" };

} // namespace kyrane::test
