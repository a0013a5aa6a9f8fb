#include "unit_Visu.h"

#include "nightscharts.h"

#include "clearsky.h"

#include "clockaxis.h"
#include "conversion.h"
#include "dialogs.h"
#include "memory.h"
#include "night.h"
#include "nightswindow.h"
#include "orderedseries.h"
#include "sequencechart.h"
#include "skyshading.h"
#include "stationdialog.h"
#include "ui_unit_Visu.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <qcustomplot.h>

#include <algorithm>
#include <exception>

// The icon lives in a static library: its resources must be registered by hand, outside any
// namespace.
static void initVisuResources()
{
    Q_INIT_RESOURCE(visu);
}

namespace kyrane {

namespace {

constexpr int maxFileNameLength = 255; // characters of a file name the operator chooses

// Header lines are single-byte text copied from the photometer without any check: Latin-1
// shows every byte as some character.
QString headerText(const std::string& line)
{
    return QString::fromLatin1(line.data(), qsizetype(line.size()));
}

// The text of a file name for messages, and the local 8-bit form for opening it (UTF-8 here),
// so names with non-ASCII characters open.
std::string localPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

bool isCsvPath(const QString& path)
{
    return path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive);
}

const QString captionDate = QStringLiteral("Date :");
const QString captionTime = QStringLiteral("Time :");
const QString captionLatitude = QStringLiteral("Latitude  :");
const QString captionLongitude = QStringLiteral("Longitude  :");

} // namespace

TForm_Visu::TForm_Visu(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm_Visu>())
{
    initVisuResources();
    ui->setupUi(this);
    m_caption = windowTitle();
    // A second top-level window even when given a parent.
    setWindowFlag(Qt::Window, true);
    if (QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());

    m_openAction = new QAction(tr("Open a CSV data file..."), this);
    m_openAction->setShortcut(QKeySequence::Open);
    m_saveAction = new QAction(tr("Save the chart as PNG..."), this);
    m_saveAction->setShortcut(QKeySequence::Save);
    m_showAllAction = new QAction(tr("Show the whole sequence"), this);
    addActions({ m_openAction, m_saveAction });
    ui->Chart->addActions({ m_saveAction, m_showAllAction });
    m_nightsAction = new QAction(tr("Nights of many files..."), this);
    m_nightsAction->setShortcut(Qt::CTRL | Qt::Key_N);
    addAction(m_nightsAction);
    ui->Chart->addAction(m_nightsAction);
    ui->Chart->setContextMenuPolicy(Qt::ActionsContextMenu);

    setupChart();
    setupConnections();
    setStationsFile(QString());
    // Never narrower than the header's last field, nor so low that the chart is a sliver: the
    // statistics above it take as many lines as they need.
    int headerWidth = 0;
    for (const QWidget* field : ui->Panel_Menu->findChildren<QWidget*>())
        headerWidth = std::max(headerWidth, field->geometry().right() + 8);
    setMinimumWidth(headerWidth);
    ui->Chart->setMinimumHeight(240);
}

TForm_Visu::~TForm_Visu() = default;

QCustomPlot* TForm_Visu::chart() const
{
    return ui->Chart;
}

QCPGraph* TForm_Visu::lineSerie() const
{
    return LineSerie;
}

bool TForm_Visu::pointMarksShown() const
{
    return !LineSerie->scatterStyle().isNone();
}

void TForm_Visu::setupChart()
{
    QCustomPlot* plot = ui->Chart;
    // The chart itself is kyrane-plot's too.
    SequenceChartParts parts = setupSequenceChart(plot);
    m_series = std::move(parts.series);
    LineSerie = m_series->graph();
    m_shading = std::move(parts.shading);
    m_ticker = std::move(parts.ticker);
    m_linePen = m_series->pen();
    m_clearLine = plot->addGraph();
    m_clearLine->setPen(m_linePen);
    m_clearLine->setAntialiased(false);
    m_clearLine->setAdaptiveSampling(true);

    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    // The wheel zooms in time only: the values keep their scale while one looks at a detail.
    plot->axisRect()->setRangeZoom(Qt::Horizontal);

    // Decided on every redraw, once the range and the size of the axis rect are settled: two
    // binary searches, whatever the number of points.
    connect(plot, &QCustomPlot::afterLayout, this, &TForm_Visu::updatePointMarks);
}

void TForm_Visu::updatePointMarks()
{
    // Each measure is marked by a dot of one pixel on the line. Where the visible range holds
    // far more points than the chart has pixels across, the dots fall on the line itself and
    // add nothing that can be seen, while drawing them costs more than the line: they are left
    // out there and come back as soon as a zoom spreads the points apart.
    const QCPRange range = ui->Chart->xAxis->range();
    const auto data = LineSerie->data();
    const auto visible = data->findEnd(range.upper, false) - data->findBegin(range.lower, false);
    const int pixels = std::max(ui->Chart->axisRect()->width(), 1);
    const bool marks = visible <= MarksPerPixel * pixels;
    if (marks == !LineSerie->scatterStyle().isNone())
        return;
    m_series->setScatterStyle(marks ? pointMark() : QCPScatterStyle(QCPScatterStyle::ssNone));
}

void TForm_Visu::setupConnections()
{
    connect(ui->Image_OpenFile, &QToolButton::clicked, this, &TForm_Visu::Image_OpenFileClick);
    connect(m_openAction, &QAction::triggered, this, &TForm_Visu::Image_OpenFileClick);
    connect(m_saveAction, &QAction::triggered, this, &TForm_Visu::saveChartAs);
    connect(m_showAllAction, &QAction::triggered, this, &TForm_Visu::showWholeSequence);
    connect(m_nightsAction, &QAction::triggered, this, &TForm_Visu::openNightsWindow);
    connect(ui->Chart, &QCustomPlot::mouseDoubleClick, this, &TForm_Visu::showWholeSequence);
    connect(ui->ComboBox_Sequence, &QComboBox::currentIndexChanged, this,
        &TForm_Visu::ComboBox_SequenceChange);
    connect(ui->ComboBox_Sequence->lineEdit(), &QLineEdit::editingFinished, this,
        &TForm_Visu::ComboBox_SequenceEdited);
    connect(ui->Button_Station, &QPushButton::clicked, this, &TForm_Visu::Button_StationClick);
    connect(ui->CheckBox_Msas, &QCheckBox::clicked, this, &TForm_Visu::CheckBox_MsasClick);
}

bool TForm_Visu::openCsv(const QString& path, int sequence)
{
    // A file that cannot be read leaves the previous one in place, its name included.
    const QString previous = m_csvFileName;
    m_csvFileName = path;
    if (loadLocalFile(localPath(path), sequence))
        return true;
    m_csvFileName = previous;
    return false;
}

bool TForm_Visu::loadLocalFile(const std::string& path, int sequence)
{
    CsvData fresh;
    CsvReadResult result;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Restored however the read ends, and before any dialog appears.
        struct RestoreCursor {
            ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
        } restore;
        try {
            result = readCsvFile(path, fresh);
        } catch (const std::exception& e) {
            // A single line or a file larger than the memory can hold (std::bad_alloc).
            result.error = "Cannot read \"" + path + "\": " + e.what();
        }
    }
    if (!result.ok()) {
        // The previous file, selector, labels and chart stay as they were.
        Dialogs::instance().error(this, loadErrorMessage(m_csvFileName, result));
        return false;
    }

    m_data = std::move(fresh);
    m_loadedPath = path;
    setWindowTitle(QStringLiteral("%1 - %2").arg(QFileInfo(m_csvFileName).fileName(), m_caption));
    // Profiles edited elsewhere (another window, a text editor) apply from the next load.
    const StationsResult stations = setStationsFile(m_stationsPath);
    if (!stations.ok())
        Dialogs::instance().error(this, QString::fromStdString(stations.error));
    {
        const QSignalBlocker blocker(ui->ComboBox_Sequence);
        ui->ComboBox_Sequence->clear();
        QStringList items;
        items.reserve(qsizetype(m_data.sequences.size()));
        for (std::size_t i = 1; i <= m_data.sequences.size(); ++i)
            items << QString::number(i);
        ui->ComboBox_Sequence->addItems(items);
    }
    // A file without any header line has no Id line to show: the label is emptied like the others.
    // A sequence shown puts its own Id line there.
    ui->Label_Id->setText(headerText(m_data.lastIdLine));
    if (m_data.sequences.empty())
        showNoSequence();
    else if (sequence >= 1 && std::size_t(sequence) <= m_data.sequences.size())
        ShowSequence(sequence);
    else
        ShowSequence(1);
    // Read without error, yet most likely not a photometer's file: said, and shown as it is.
    if (const std::string warning = csvContentWarning(m_data); !warning.empty())
        Dialogs::instance().error(this,
            QStringLiteral("%1: %2").arg(m_csvFileName, QString::fromLatin1(warning.c_str())));
    return true;
}

void TForm_Visu::showClearSky(const CsvSequence& sequence, const SequenceFrame& frame, bool sorted)
{
    // The clear-sky test of every measure with a figure in mag/arcsec^2 (whatever the axis
    // shows): its clear measures drawn solid, a break at every cloudy or missing one, over the
    // whole line drawn faint. Keys stepping back (a clock set back) keep the line as it is.
    const QPen& solid = m_linePen;
    QColor faint = solid.color();
    faint.setAlpha(CloudyAlpha);
    m_clearLine->data()->clear();
    m_series->setPen(solid);
    if (!frame.zeroPoint || !sorted)
        return;
    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    std::vector<double> seconds, msas, shown;
    seconds.reserve(count);
    msas.reserve(count);
    shown.reserve(count);
    StampClock clock(frame.header);
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t instant = 0;
        if (!clock.next(sequence.timeStamps[i], instant))
            continue;
        const double raw = sequence.values[i];
        const std::optional<double> zp = frame.zeroPoints.at(instant);
        double m = std::nan("");
        if (!zp || !skyBrightness(*zp, raw, m)) {
            if (frame.msas)
                continue; // no point on the chart either
            m = std::nan("");
        }
        seconds.push_back(double(instant) / 100.0);
        msas.push_back(m);
        shown.push_back(frame.msas ? m : raw);
    }
    const std::vector<double> residuals = windowResiduals(seconds, msas);
    QVector<QCPGraphData> clear;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        if (isClear(residuals[i])) {
            clear.push_back({ seconds[i], shown[i] });
        } else if (!clear.isEmpty() && !std::isnan(clear.back().value)) {
            clear.push_back({ seconds[i], std::nan("") });
        }
    }
    if (!std::any_of(msas.begin(), msas.end(), [](double m) { return !std::isnan(m); }))
        return; // no figure to test: the line as it is
    m_clearLine->data()->set(clear, true);
    m_series->setPen(QPen(faint, solid.widthF()));
}

void TForm_Visu::showNoSequence()
{
    m_shown = 0;
    ui->ComboBox_Sequence->setEditText(QString());
    ui->Label_Date->setText(captionDate);
    ui->Label_Time->setText(captionTime);
    ui->Label_Latitude->setText(captionLatitude);
    ui->Label_Longitude->setText(captionLongitude);
    ui->Label_Size->setText(tr("Data : 0 measures"));
    m_series->clear();
    m_clearLine->data()->clear();
    m_shading->clear();
    ui->Label_Stats->clear();
    ui->Label_Stats->setToolTip(QString());
    ui->CheckBox_Msas->setEnabled(false);
    showWholeSequence();
}

void TForm_Visu::ShowSequence(int n)
{
    if (n < 1 || std::size_t(n) > m_data.sequences.size())
        return;
    const CsvSequence& sequence = m_data.sequences[std::size_t(n) - 1];
    m_shown = n;
    {
        // Keeps the selector in step when the sequence is chosen by code.
        const QSignalBlocker blocker(ui->ComboBox_Sequence);
        ui->ComboBox_Sequence->setCurrentIndex(n - 1);
    }
    // The header lines as they stand; a missing one (a block cut short, or measures before any
    // header) shows as an empty text, not as the design caption.
    // The whole header of the sequence shown, its Id line too: the station and the sky are its.
    ui->Label_Id->setText(headerText(sequence.idLine));
    ui->Label_Date->setText(headerText(sequence.dateLine));
    ui->Label_Time->setText(headerText(sequence.timeLine));
    ui->Label_Latitude->setText(headerText(sequence.latitudeLine));
    ui->Label_Longitude->setText(headerText(sequence.longitudeLine));

    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    ui->Label_Size->setText(tr("Data : %1 measures").arg(count));

    // The photometer's profile: the time zone of the axis, the position's signs, the zero point.
    const SequenceFrame frame = sequenceFrame(sequence, m_stations, m_msasShown);
    const Station& station = frame.station;
    const HeaderClock& header = frame.header;
    const std::optional<double>& zeroPoint = frame.zeroPoint;
    {
        const QSignalBlocker blocker(ui->CheckBox_Msas);
        ui->CheckBox_Msas->setEnabled(zeroPoint.has_value());
        ui->CheckBox_Msas->setChecked(frame.msas);
    }
    const bool msas = frame.msas;
    labelSequenceAxes(ui->Chart, *m_ticker, frame);

    // One pass builds the points, tells whether the keys grow and finds the extent, so neither
    // QCustomPlot's sort nor its rescaleAxes has to walk a million points again.
    // Sized once and written in place: appending point by point costs more than the whole pass.
    // The block is advised for huge pages before its first write (the sizing one).
    QVector<QCPGraphData> points;
    points.reserve(static_cast<qsizetype>(count));
    adviseHugePages(points.constData(), count * sizeof(QCPGraphData));
    points.resize(static_cast<qsizetype>(count));
    QCPGraphData* out = points.data();
    bool sorted = true;
    double keyMin = 0, keyMax = 0, valueMin = 0, valueMax = 0;
    // Each stamp becomes its instant: on the header's date, the next day past 24:00 or after a
    // wrap at midnight, so a night across midnight stays one night. Erased memory has no time
    // and, like a value without sky brightness, no point.
    StampClock clock(header);
    qsizetype k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t instant = 0;
        if (!clock.next(sequence.timeStamps[i], instant))
            continue;
        double v = sequence.values[i];
        if (msas) {
            const std::optional<double> zp = frame.zeroPoints.at(instant);
            if (!zp || !skyBrightness(*zp, v, v))
                continue;
        }
        const double t = double(instant) / 100.0; // seconds
        out[k].key = t;
        out[k].value = v;
        if (k == 0) {
            keyMin = keyMax = t;
            valueMin = valueMax = v;
        }
        if (t < keyMax)
            sorted = false;
        keyMin = std::min(keyMin, t);
        keyMax = std::max(keyMax, t);
        valueMin = std::min(valueMin, v);
        valueMax = std::max(valueMax, v);
        ++k;
    }
    points.resize(k);
    // The time model makes the keys of a night grow, across midnight too, so the points keep
    // their file order in one graph; a clock set back starts another run joined to the first.
    m_series->setPoints(std::move(points), sorted);
    showClearSky(sequence, frame, sorted);

    if (k > 0 && header.hasDate)
        showSky(sequence, station, keyMin, keyMax);
    else
        m_shading->clear();

    m_keyMin = keyMin;
    m_keyMax = keyMax;
    m_valueMin = valueMin;
    m_valueMax = valueMax;
    showWholeSequence();

    // The figures need a pass over every value; they follow once the chart is on screen.
    ui->Label_Stats->setText(tr("Statistics..."));
    const int generation = ++m_statsGeneration;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_statsGeneration)
            updateStatistics();
    });
}

void TForm_Visu::showSky(
    const CsvSequence& sequence, const Station& station, double first, double last)
{
    showSequenceSky(*m_shading, sequence, station, first, last);
}

Station TForm_Visu::shownStation() const
{
    const std::string& idLine =
        m_shown > 0 ? m_data.sequences[std::size_t(m_shown) - 1].idLine : m_data.lastIdLine;
    return m_stations.stationFor(identityOf(idLine));
}

StationsResult TForm_Visu::setStationsFile(const QString& path)
{
    m_stationsPath = path;
    const StationsResult result = readStationsFile(localPath(stationsFileOr(path)), m_stations);
    if (!result.ok())
        m_stations = StationBook {};
    emit stationsChanged();
    return result;
}

void TForm_Visu::Button_StationClick()
{
    StationDialog dialog(shownStation(), this);
    if (dialog.exec() == QDialog::Accepted)
        applyStation(dialog.station());
}

bool TForm_Visu::applyStation(const Station& station)
{
    StationBook book;
    const StationEdit edit = editStationsFile(
        localPath(stationsFileOr(m_stationsPath)), station.identity,
        [&station](Station& s) { s = station; }, &book);
    if (!edit.read.ok()) {
        Dialogs::instance().error(this,
            tr("The station profile was not saved: %1")
                .arg(QString::fromLocal8Bit(edit.read.error.c_str())));
        return false;
    }
    if (!edit.ok()) {
        Dialogs::instance().error(this, QString::fromLocal8Bit(edit.writeError));
        return false;
    }
    m_stations = std::move(book);
    emit stationsChanged();
    if (m_shown > 0)
        ShowSequence(m_shown);
    return true;
}

void TForm_Visu::CheckBox_MsasClick(bool checked)
{
    m_msasShown = checked;
    if (m_shown > 0)
        ShowSequence(m_shown);
}

namespace {

QString figure(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString localAndUtc(std::int64_t instant, int offset)
{
    const QString utc = QString::fromStdString(isoUtc(instant)).left(19);
    const QString local = QString::fromStdString(isoLocal(instant, offset)).left(19);
    return offset == 0 ? utc + QStringLiteral(" UTC")
                       : local + QStringLiteral(" (") + utc.mid(11, 5) + QStringLiteral(" UTC)");
}

// The stamps' clock of a sequence without a date: "22:00:00", "04:00:00 +1 d" (days counted
// from the first), as the axis labels it; no date is made up.
QString undatedText(std::int64_t instant)
{
    const std::int64_t day = instant / HundredthsPerDay;
    const QString time = QString::fromStdString(isoUtc(instant)).mid(11, 8);
    return day == 0 ? time : QStringLiteral("%1 +%2 d").arg(time).arg(day);
}

// The unit in one piece: a word joiner after the slash keeps a wrapped strip from breaking it
// into "mag/" and "arcsec²".
const QString MsasUnit = QStringLiteral("mag/\u2060arcsec²");

QString msasTriple(
    const std::optional<double>& a, const std::optional<double>& b, const std::optional<double>& c)
{
    const auto one = [](const std::optional<double>& v) {
        return v ? QString::number(*v, 'f', 2) : QStringLiteral("-");
    };
    return one(a) + QStringLiteral(" / ") + one(b) + QStringLiteral(" / ") + one(c);
}

} // namespace

void TForm_Visu::updateStatistics()
{
    if (m_shown < 1) {
        ui->Label_Stats->clear();
        return;
    }
    const CsvSequence& sequence = m_data.sequences[std::size_t(m_shown) - 1];
    const NightView view = nightViewOf(sequence, m_stations);
    const SequenceStats st = sequenceStats(sequence, view);
    if (st.measures == 0) {
        ui->Label_Stats->setText(tr("No measure with a time."));
        ui->Label_Stats->setToolTip(QString());
        return;
    }
    // h:mm:ss, so that a short sequence does not read "0.00 h".
    const std::int64_t seconds = (st.end - st.start) / 100;
    const QString duration = QStringLiteral("%1:%2:%3")
                                 .arg(seconds / 3600)
                                 .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    const QString start = st.dated ? localAndUtc(st.start, st.startOffset) : undatedText(st.start);
    QString end = st.dated ? localAndUtc(st.end, st.endOffset) : undatedText(st.end);
    if (st.dated && end.left(11) == start.left(11))
        end = end.mid(11); // the same day: its time only, and the strip keeps to one line
    QString line = tr("%1 to %2 (%3), %4 measures; min / median / max %5 / %6 / %7")
                       .arg(start, end, duration)
                       .arg(st.measures)
                       .arg(figure(st.all.min, 0), figure(st.all.median, 1), figure(st.all.max, 0));
    if (st.msasMedian)
        line += tr(" (%1 %2)").arg(msasTriple(st.msasMax, st.msasMedian, st.msasMin), MsasUnit);
    if (!st.hasSky)
        line += tr("; no sun or moon: the header has no date or position");
    else if (st.dark.count == 0)
        line += tr("; dark (sun below -18°, no moon): no measure");
    else
        line += tr("; dark: %1 measures, %2 / %3 / %4")
                    .arg(st.dark.count)
                    .arg(figure(st.dark.min, 0), figure(st.dark.median, 1), figure(st.dark.max, 0));
    if (st.darkMsasMedian)
        line += tr(" (%1 %2)")
                    .arg(msasTriple(st.darkMsasMax, st.darkMsasMedian, st.darkMsasMin), MsasUnit);
    ui->Label_Stats->setText(line);
    // The strip may be narrower than the line: the tooltip holds it whole.
    if (!st.dated) {
        ui->Label_Stats->setToolTip(tr("%1\nNo date in the header: times are the photometer's "
                                       "clock, days counted from the first")
                                        .arg(line));
        return;
    }
    ui->Label_Stats->setToolTip(
        tr("%7\nStart: %1 UTC, %2 local\nEnd: %3 UTC, %4 local\nStation: %5 (%6)")
            .arg(QString::fromStdString(isoUtc(st.start)),
                QString::fromStdString(isoLocal(st.start, st.startOffset)),
                QString::fromStdString(isoUtc(st.end)),
                QString::fromStdString(isoLocal(st.end, st.endOffset)),
                QString::fromStdString(
                    view.station.site.empty() ? view.station.identity : view.station.site),
                QString::fromLatin1(view.zone.id()), line));
}

QString TForm_Visu::statisticsText() const
{
    return ui->Label_Stats->text();
}

QString TForm_Visu::titleLine() const
{
    if (m_shown < 1)
        return fileTitle(m_csvFileName);
    return sequenceTitle(m_data.sequences[std::size_t(m_shown) - 1], m_shown,
        m_data.sequences.size(), m_csvFileName);
}

void TForm_Visu::showWholeSequence()
{
    if (LineSerie->data()->isEmpty())
        showEmptyRange(ui->Chart);
    else
        showSequenceRange(ui->Chart, m_keyMin, m_keyMax, m_valueMin, m_valueMax);
    ui->Chart->replot(QCustomPlot::rpQueuedReplot);
}

void TForm_Visu::Image_OpenFileClick()
{
    const QString name =
        Dialogs::instance().openFileName(this, dataFolder(), tr("Fichier data texte (*.csv)"));
    if (name.isEmpty())
        return;
    openChosenCsv(name);
}

bool TForm_Visu::openChosenCsv(const QString& path)
{
    // A chosen file name is kept to 255 characters; a longer path cut there would name another
    // file, so it is refused instead of loading the wrong one.
    if (path.size() > maxFileNameLength) {
        Dialogs::instance().error(this,
            tr("Cannot open %1: the file name is longer than %2 characters.")
                .arg(path)
                .arg(maxFileNameLength));
        return false;
    }
    return openCsv(path);
}

void TForm_Visu::ComboBox_SequenceChange(int index)
{
    // -1 while the selector is emptied: no item is chosen then.
    if (index >= 0)
        ShowSequence(index + 1);
}

void TForm_Visu::ComboBox_SequenceEdited()
{
    bool ok = false;
    const int n = ui->ComboBox_Sequence->currentText().trimmed().toInt(&ok, 10);
    if (ok && n >= 1 && std::size_t(n) <= m_data.sequences.size()) {
        if (n != m_shown)
            ShowSequence(n);
        else
            ui->ComboBox_Sequence->setEditText(QString::number(n));
        return;
    }
    // Not a sequence of this file: the shown one stays, and so does its number.
    const QSignalBlocker blocker(ui->ComboBox_Sequence);
    ui->ComboBox_Sequence->setEditText(m_shown > 0 ? QString::number(m_shown) : QString());
}

bool TForm_Visu::saveChartPng(const QString& path, int width, int height, QString* error)
{
    return saveChartPngLocal(localPath(path), width, height, error);
}

bool TForm_Visu::saveChartPngLocal(const std::string& path, int width, int height, QString* error)
{
    const QString why = writeChartPng(ui->Chart, titleLine(), width, height, path, m_loadedPath);
    if (why.isEmpty())
        return true;
    if (error)
        *error = why;
    return false;
}

void TForm_Visu::saveChartAs()
{
    const QString path = Dialogs::instance().saveFileName(
        this, dataFolder(), tr("PNG image (*.png)"), QStringLiteral("png"));
    if (path.isEmpty())
        return;
    QString why;
    if (!saveChartPng(path, 0, 0, &why))
        Dialogs::instance().error(this, tr("Cannot write the image %1: %2").arg(path, why));
}

void TForm_Visu::dragEnterEvent(QDragEnterEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() == 1 && urls.front().isLocalFile() && isCsvPath(urls.front().toLocalFile()))
        event->acceptProposedAction();
}

void TForm_Visu::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return;
    event->acceptProposedAction();
    openChosenCsv(urls.front().toLocalFile());
}

void TForm_Visu::openNightsWindow()
{
    if (!m_nights) {
        m_nights = std::make_unique<TForm_Nights>();
        connect(m_nights.get(), &TForm_Nights::nightOpened, this, &TForm_Visu::openNight);
        // A profile saved here (or another stations file) applies there at once.
        connect(this, &TForm_Visu::stationsChanged, m_nights.get(),
            [this] { m_nights->followStations(m_stationsPath); });
        m_nights->setStationsFile(m_stationsPath);
        if (!m_csvFileName.isEmpty())
            m_nights->openPaths({ QFileInfo(m_csvFileName).absolutePath() });
    }
    m_nights->show();
    m_nights->raise();
    m_nights->activateWindow();
}

bool TForm_Visu::openNight(const QString& file, int sequence)
{
    // The night's full data is read again from its file.
    if (!openCsv(file, sequence))
        return false;
    show();
    raise();
    activateWindow();
    return true;
}

} // namespace kyrane
