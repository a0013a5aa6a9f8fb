// kyrane-bench-floor-nights FOLDER OUT.png WIDTHxHEIGHT: the floor of the season heat map job.
// A minimal Qt program that starts as kyrane-plot does (a QApplication, offscreen), reads every
// CSV file of the folder with the project's reader on every core, keeps each night's one-minute
// means of time of night (from the header's clock, 18:00 to 08:00, no zone, no sky), paints them
// as grey cells, one column per file, into an image of the chart's size and writes it as PNG.
// Anything kyrane-plot --nights spends above this goes to the stations and zones, the sun and
// the moon, the calibration, the axes, the lines and the title.

#include "csvreader.h"
#include "nights.h"
#include "timemodel.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int Rows = 14 * 60; // 18:00 to 08:00, a row a minute

class Bins : public kyrane::CsvSequenceSink {
public:
    explicit Bins(std::vector<float>& column)
        : m_column(column)
    {
    }
    void sequence(kyrane::CsvSequence& s, std::size_t) override
    {
        std::vector<double> sum(Rows, 0);
        std::vector<int> count(Rows, 0);
        const kyrane::HeaderClock clock = kyrane::parseHeaderClock(s.dateLine, s.timeLine);
        kyrane::StampClock stamps(clock);
        for (std::size_t i = 0; i < s.values.size() && i < s.timeStamps.size(); ++i) {
            std::int64_t t = 0;
            if (!stamps.next(s.timeStamps[i], t))
                continue;
            const std::int64_t minute =
                (t % kyrane::HundredthsPerDay + kyrane::HundredthsPerDay - 1800 * 3600) %
                kyrane::HundredthsPerDay / 6000;
            if (minute < Rows) {
                sum[std::size_t(minute)] += s.values[i];
                ++count[std::size_t(minute)];
            }
        }
        for (int r = 0; r < Rows; ++r)
            m_column[std::size_t(r)] =
                count[std::size_t(r)] ? float(sum[std::size_t(r)] / count[std::size_t(r)]) : NAN;
    }

private:
    std::vector<float>& m_column;
};

} // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0;
    if (argc != 4 || std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: kyrane-bench-floor-nights FOLDER OUT.png WIDTHxHEIGHT\n");
        return 2;
    }
    std::vector<kyrane::NightsProblem> problems;
    const std::vector<std::string> files = kyrane::csvFilesOf({ argv[1] }, problems);
    std::vector<std::vector<float>> columns(files.size(), std::vector<float>(Rows, NAN));
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        for (std::size_t f = next++; f < files.size(); f = next++) {
            Bins sink(columns[f]);
            kyrane::readCsvFileEach(files[f], sink);
        }
    };
    kyrane::onEveryCore(files.size(), 0, work);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QImage cells(int(std::max<std::size_t>(files.size(), 1)), Rows, QImage::Format_RGB32);
    cells.fill(Qt::white);
    for (std::size_t f = 0; f < files.size(); ++f)
        for (int r = 0; r < Rows; ++r) {
            const float v = columns[f][std::size_t(r)];
            if (std::isnan(v))
                continue;
            const int grey = std::clamp(int(255 - 40 * std::log10(std::max(v, 1.0f))), 0, 254);
            cells.setPixel(int(f), r, qRgb(grey, grey, grey));
        }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(QRect(60, 30, width - 80, height - 70), cells);
    painter.end();
    return image.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
