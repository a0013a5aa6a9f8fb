/*
 * Shows nights of sky brightness in a table beside a heat map and an overlay of curves, and lets
 * the user pick an archive station to read. Files are read in openPaths() on the calling thread,
 * archives in openArchive() on a worker; both put their nights in m_result and end in
 * showResult(), which derives the per-night data, fills the table and draws the charts. A night is
 * known by its index in m_result, whatever row sorting gives it. A generation counter, raised at
 * each new request, lets a late worker see that its result is no longer wanted.
 * ArchiveChoiceDialog lists stations by the same scheme.
 */
#include "nightswindow.h"

#include "dialogs.h"
#include "night.h"
#include "nightscharts.h"
#include "sequencechart.h"
#include "text.h"
#include "ui_nightswindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalBlocker>
#include <QThread>
#include <QUrl>
#include <qcustomplot.h>

#include <cmath>

namespace kyrane {

namespace {

// The order is that of the header labels set in the constructor: a column added here needs its
// label at the same place there, and its cell in fillTable(). ColumnCount stays last, as it sizes
// the table.
enum Column {
    ColShow,
    ColFile,
    ColSequence,
    ColIdentity,
    ColEvening,
    ColStart,
    ColEnd,
    ColHours,
    ColMeasures,
    ColMedian,
    ColDarkest,
    ColMsasMedian,
    ColMsasDarkest,
    ColClearFraction,
    ColClearDarkMedian,
    ColClearDarkMode,
    ColClearDarkest,
    ColumnCount
};

// Sorting moves rows, so a row number says nothing about which night it shows. Code that starts
// from a cell reads this role from the ColShow item of the same row.
constexpr int NightRole = Qt::UserRole; // the night's index in the result, on the first column

// Encodes the name as the file system wants it, not as UTF-8 by assumption; pathText() is the way
// back. Paths cross between Qt and the std::string interfaces through this pair, so that names
// with accents survive.
std::string localPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString pathText(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// A table cell that sorts by its number rather than its text.
QTableWidgetItem* numberItem(double value, int decimals)
{
    auto* item = new QTableWidgetItem;
    // Two decimals give a scale of 100: 21.4567 becomes 2145.67, rounds to 2146 and is shown as
    // 21.46. The cell holds a double, so 9 sorts before 10, which as text it would not.
    const double scale = std::pow(10.0, decimals);
    item->setData(Qt::DisplayRole, std::round(value * scale) / scale);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

QTableWidgetItem* textItem(const QString& text)
{
    return new QTableWidgetItem(text);
}

// "2017-05-23 21:45" of an instant in local time.
QString localMinutes(std::int64_t instant, int offset)
{
    // The first 16 characters of "2017-05-23T21:45:00" are "2017-05-23T21:45": the seconds and
    // whatever follows are cut, then the T becomes a space.
    return QString::fromStdString(isoLocal(instant, offset))
        .left(16)
        .replace(QLatin1Char('T'), QLatin1Char(' '));
}

// Runs `work` on a thread of its own, then `done` in the thread of `context` (not at all when
// `context` is gone by then). The thread deletes itself; it is returned to be waited for.
template <typename Work, typename Done>
QThread* runOffThread(QObject* context, Work work, Done done)
{
    QThread* thread = QThread::create(std::move(work));
    // finished is emitted in the new thread while `context` lives in another, so Qt queues `done`
    // to the thread of `context`, where it may touch widgets. Naming `context` as receiver is also
    // what drops the call once it is destroyed.
    QObject::connect(thread, &QThread::finished, context, std::move(done));
    // The thread object has no parent and deletes itself through the event loop, so callers hold
    // it in a QPointer, which turns null by then.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return thread;
}

// Blocks until each worker still there has ended. The destructors call it so that no thread
// outlives its window; the `done` calls still queued are then dropped with the window, their
// context.
void waitForWorkers(std::vector<QPointer<QThread>>& workers)
{
    for (const QPointer<QThread>& worker : workers)
        if (worker)
            worker->wait();
    workers.clear();
}

// Opens the archive at `url`; a SQLite archive must be there already (opening would create an
// empty one).
ArchiveResult openExisting(ArchiveStore& store, const std::string& url)
{
    // The address is parsed first because the existence check needs its engine and path. A server
    // address skips that check, and its failures come back from open().
    const ArchiveAddress address = parseArchiveUrl(url);
    if (!address.ok())
        return { address.error };
    if (address.engine == ArchiveEngine::SQLite && !QFileInfo::exists(pathText(address.path)))
        return { "No archive at " + address.path };
    return store.open(url, ArchiveAccess::ReadOnly);
}

QString archiveUrlOrDefault(const QString& url)
{
    // An empty address stands for the default SQLite archive, so callers can pass on a setting
    // that was never saved.
    return url.isEmpty() ? QStringLiteral("sqlite:") + pathText(defaultArchivePath()) : url;
}

// The program names itself before it makes a window (its settings are its own); a window made
// by another program (a test, a tool) neither reads nor writes any.
bool keepsSettings()
{
    return !QCoreApplication::organizationName().isEmpty();
}

} // namespace

QString urlWithoutPassword(const QString& url)
{
    static const QRegularExpression password(QStringLiteral("^([a-zA-Z]+://[^:/@]*):[^@/]*@"));
    return QString(url).replace(password, QStringLiteral("\\1@"));
}

TForm_Nights::TForm_Nights(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm_Nights>())
{
    ui->setupUi(this);
    // Qt::Window keeps this a window of its own even when it is given a parent; a plain QWidget
    // would be drawn inside the parent.
    setWindowFlag(Qt::Window, true);
    ui->List_Problems->setVisible(false);
    // The chart objects draw on widgets that setupUi() creates, so they can only be made after it.
    m_heatMap = std::make_unique<NightsHeatMap>(ui->Chart_HeatMap);
    m_overlay = std::make_unique<NightsOverlay>(ui->Chart_Overlay);

    QTableWidget* t = ui->Table_Nights;
    // The columns must exist before their labels are set, and the labels before the tooltips
    // below: horizontalHeaderItem() returns null for a header without an item.
    t->setColumnCount(ColumnCount);
    t->setHorizontalHeaderLabels({ tr("Show"), tr("File"), tr("Seq."), tr("Identity"),
        tr("Evening"), tr("Start (local)"), tr("End (local)"), tr("Hours"), tr("Measures"),
        tr("Median"), tr("Darkest"), tr("Median mag/arcsec²"), tr("Darkest mag/arcsec²"),
        tr("Clear"), tr("Clear-dark median"), tr("Clear-dark mode"), tr("Clear darkest") });
    // What the clear figures are, on their headers.
    const QString clearTip = tr("From the night's one-minute bins: the clear share of the "
                                "astronomical night (sun below -18°)");
    t->horizontalHeaderItem(ColClearFraction)->setToolTip(clearTip);
    for (int c : { ColClearDarkMedian, ColClearDarkMode })
        t->horizontalHeaderItem(c)->setToolTip(
            tr("mag/arcsec² of the clear-dark bins (clear, sun below -18°, moon below -10°, no "
               "Milky Way overhead): median, and mode of 0.1 mag/arcsec² bins"));
    t->horizontalHeaderItem(ColClearDarkest)
        ->setToolTip(tr("mag/arcsec² of the darkest clear measure of the astronomical night"));
    t->verticalHeader()->setVisible(false);
    t->verticalHeader()->setDefaultSectionSize(20);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->Splitter->setSizes({ 480, 720 });
    // The charts never shrink past reading: a band a year, its hours and the scale's title.
    for (QCustomPlot* chart : { ui->Chart_HeatMap, ui->Chart_Overlay })
        chart->setMinimumSize(440, 380);
    ui->Table_Nights->setMinimumWidth(200);
    // A long summary (an archive's path) never widens the window: its start shows, all of it in
    // the tooltip.
    QSizePolicy summary(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // With the Ignored policy the label's text no longer counts in the layout's width; the stretch
    // gives the label the room left in its row instead.
    summary.setHorizontalStretch(1);
    ui->Label_Summary->setSizePolicy(summary);

    setupConnections();
    // An empty path leaves the choice of the file to stationsFileOr(), so m_stations is loaded
    // before any night is read.
    setStationsFile(QString());
    if (keepsSettings())
        restoreSettings(QSettings());
}

TForm_Nights::~TForm_Nights()
{
    // Waits for an archive read under way, so closing for good may take as long as that read.
    waitForWorkers(m_workers);
}

void TForm_Nights::restoreSettings(const QSettings& settings)
{
    const auto value = [&](const char* key) {
        return settings.value(QStringLiteral("nights/") + QLatin1String(key));
    };
    if (value("geometry").isValid())
        restoreGeometry(value("geometry").toByteArray());
    // A folder since removed is not offered again.
    const QString folder = value("lastFolder").toString();
    // m_lastFolder is left empty when the folder is gone, and lastFolder() then falls back on
    // dataFolder().
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        m_lastFolder = folder;
    // These two only prefill the archive dialog; no archive is opened at start.
    m_archiveUrl = value("archive").toString();
    m_archiveStation = value("station").toString();
}

void TForm_Nights::saveSettings(QSettings& settings) const
{
    settings.beginGroup(QStringLiteral("nights"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    // Empty values are skipped, not written, so a run that opened nothing keeps what an earlier
    // run saved.
    if (!m_lastFolder.isEmpty())
        settings.setValue(QStringLiteral("lastFolder"), m_lastFolder);
    // m_archiveUrl has been through urlWithoutPassword() in openArchive(), so the password of an
    // address never reaches the settings. Keep it so for any new place that sets this member.
    if (!m_archiveUrl.isEmpty())
        settings.setValue(QStringLiteral("archive"), m_archiveUrl);
    if (!m_archiveStation.isEmpty())
        settings.setValue(QStringLiteral("station"), m_archiveStation);
    settings.endGroup();
}

QString TForm_Nights::lastFolder() const
{
    return m_lastFolder.isEmpty() ? dataFolder() : m_lastFolder;
}

void TForm_Nights::hideEvent(QHideEvent* event)
{
    // Closed (or the program ending): where it stood and what it read, for the next run.
    if (keepsSettings()) {
        QSettings settings;
        saveSettings(settings);
    }
    QWidget::hideEvent(event);
}

QTableWidget* TForm_Nights::table() const
{
    return ui->Table_Nights;
}

QCustomPlot* TForm_Nights::heatMapChart() const
{
    return ui->Chart_HeatMap;
}

QCustomPlot* TForm_Nights::overlayChart() const
{
    return ui->Chart_Overlay;
}

void TForm_Nights::setupConnections()
{
    connect(
        ui->Button_OpenFolder, &QPushButton::clicked, this, &TForm_Nights::Button_OpenFolderClick);
    connect(
        ui->Button_OpenFiles, &QPushButton::clicked, this, &TForm_Nights::Button_OpenFilesClick);
    connect(ui->Button_SavePng, &QPushButton::clicked, this, &TForm_Nights::Button_SavePngClick);
    connect(ui->CheckBox_ClearDark, &QCheckBox::toggled, this, [this] { redraw(); });
    connect(ui->Button_OpenArchive, &QPushButton::clicked, this,
        &TForm_Nights::Button_OpenArchiveClick);
    // This also fires for cells changed by the program: fillTable() mutes it with m_filling, while
    // setNightShown() relies on it.
    connect(ui->Table_Nights, &QTableWidget::itemChanged, this, &TForm_Nights::tableItemChanged);
    connect(ui->Table_Nights, &QTableWidget::cellDoubleClicked, this,
        &TForm_Nights::tableCellDoubleClicked);
    connect(ui->Chart_HeatMap, &QCustomPlot::mousePress, this, &TForm_Nights::heatMapPressed);
}

StationsResult TForm_Nights::setStationsFile(const QString& path)
{
    // The path is kept as given, empty included, and resolved again at each call; openPaths()
    // passes it back here before every read.
    m_stationsPath = path;
    const QString file = stationsFileOr(path);
    const StationsResult result = readStationsFile(localPath(file), m_stations);
    m_stationsError.clear();
    if (!result.ok()) {
        // A book that failed to load is replaced by an empty one, so nothing half read or left
        // from another file is applied to the nights. The error is kept for problemLines(), since
        // openPaths() ignores the returned result.
        m_stations = StationBook {};
        m_stationsError = file + QStringLiteral(": ") + QString::fromLocal8Bit(result.error);
    }
    return result;
}

void TForm_Nights::followStations(const QString& path)
{
    // The new path is only stored here; openPaths() loads it. With no files open, or with nights
    // from an archive (m_paths is empty then), nothing is read again and the path waits for the
    // next openPaths().
    m_stationsPath = path;
    if (!m_paths.isEmpty())
        openPaths(m_paths);
}

bool TForm_Nights::openPaths(const QStringList& paths)
{
    // The profiles as they are now: saved from the visualisation window or edited by hand since.
    setStationsFile(m_stationsPath);
    // followStations() passes m_paths itself, so `paths` may be this very list: clearing m_paths
    // before this point would lose the files to read.
    m_paths = paths;
    std::vector<std::string> list;
    for (const QString& p : paths)
        list.push_back(localPath(p));
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Restoring in a destructor gives the cursor back when the block ends, even if
        // readNights() throws, and before the table and charts are filled.
        struct RestoreCursor {
            ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
        } restore;
        m_result = readNights(list, m_stations);
    }
    // What an archive still being read brings is not wanted any more.
    ++m_generation;
    // A superseded archive read returns before it clears this flag, so it is cleared here.
    m_readingArchive = false;
    m_fromArchive = false;
    m_archiveError.clear();
    if (!paths.isEmpty()) {
        // The first path decides: a folder is remembered itself, a file by the folder it is in, so
        // "/data/may/a.csv" gives "/data/may".
        const QFileInfo info(paths.front());
        m_lastFolder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    }
    showResult(paths.size() == 1 ? tr("Nights - %1").arg(QFileInfo(paths.front()).fileName())
                                 : tr("Nights"));
    return !m_result.nights.empty();
}

void TForm_Nights::showResult(const QString& title, const QString& source)
{
    // m_shown and m_clear hold one entry per night, in the order of m_result.nights. Both must be
    // renewed before fillTable() and redraw(), which index them by night. A new result starts with
    // every night shown.
    m_shown.assign(m_result.nights.size(), true);
    m_clear = nightsClearOf(m_result);
    // The clear-dark copy belongs to the former result. It is only dropped here; redraw() makes it
    // anew when the box asks for it.
    m_clearDark = {};
    m_hasClearDark = false;
    ui->List_Problems->clear();
    ui->List_Problems->addItems(problemLines());
    ui->List_Problems->setVisible(ui->List_Problems->count() > 0);
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return QString::fromStdString(countText(n, one, many));
    };
    // The three texts go in one arg() call, which fills the places in a single pass: chained calls
    // would also replace a "%3" that happens to stand in an archive's path.
    ui->Label_Summary->setText(
        tr("%1 %2; %3")
            .arg(count(m_result.nights.size(), "night", "nights"),
                source.isEmpty() ? tr("from %1").arg(count(m_result.files, "file", "files"))
                                 : source,
                count(std::size_t(ui->List_Problems->count()), "problem", "problems")));
    ui->Label_Summary->setToolTip(ui->Label_Summary->text());
    setWindowTitle(title);
    fillTable();
    redraw();
}

// Returns at once: the nights on screen stay until the worker has ended, and archiveRead tells
// when the new ones are in place.
void TForm_Nights::openArchive(const QString& url, const ArchiveNightsFilter& filter)
{
    // The full address, password included, goes to the worker alone; the member below is the form
    // shown in titles, messages and settings.
    const std::string address = archiveUrlOrDefault(url).toStdString();
    m_archiveUrl = urlWithoutPassword(archiveUrlOrDefault(url));
    m_archiveStation = QString::fromStdString(filter.station);
    // Each request takes a new number and its `done` compares it with the latest. If request 1 is
    // still reading when request 2 starts, m_generation is 2, and the first one's result is thrown
    // away when it arrives.
    const unsigned generation = ++m_generation;
    m_readingArchive = true;
    ui->Label_Summary->setText(
        tr("Reading the nights of station %1 from %2...").arg(m_archiveStation, m_archiveUrl));
    ui->Label_Summary->setToolTip(ui->Label_Summary->text());
    // The archive is opened, read and closed on the worker: a database connection belongs to
    // the thread that made it.
    struct Job {
        NightsResult result;
        std::string error;
    };
    // Shared by both callbacks: the worker fills it, and the window's thread reads it only after
    // the thread has finished, so no lock is needed. It also stays valid if the window goes first.
    auto job = std::make_shared<Job>();
    // Threads that ended have deleted themselves and left null pointers; these are removed so that
    // the list does not grow with each read.
    m_workers.erase(std::remove_if(m_workers.begin(), m_workers.end(),
                        [](const QPointer<QThread>& w) { return w.isNull(); }),
        m_workers.end());
    m_workers.push_back(runOffThread(
        this,
        [job, address, filter] {
            ArchiveStore store;
            ArchiveResult r = openExisting(store, address);
            if (r.ok())
                r = readArchivedNights(store, filter, {}, job->result);
            job->error = r.error;
        },
        [this, job, generation] {
            if (generation != m_generation)
                return; // superseded
            m_readingArchive = false;
            m_fromArchive = true;
            // Nights from an archive have no files behind them. An empty list stops
            // followStations() from reading former files over them.
            m_paths.clear();
            m_result = std::move(job->result);
            // A failed read is shown like any other, with the nights that job->result holds; the
            // error heads the problem list, and the signal carries false.
            m_archiveError = QString::fromStdString(job->error);
            showResult(tr("Nights - station %1 (%2)").arg(m_archiveStation, m_archiveUrl),
                tr("of station %1 in %2").arg(m_archiveStation, m_archiveUrl));
            emit archiveRead(m_archiveError.isEmpty());
        }));
}

QStringList TForm_Nights::problemLines() const
{
    QStringList lines;
    // An archive's error takes precedence. The stations file's error is listed only when files are
    // open, because that book is used by readNights() and not for an archive.
    if (!m_archiveError.isEmpty())
        lines << m_archiveUrl + QStringLiteral(": ") + m_archiveError;
    else if (!m_stationsError.isEmpty() && m_paths.size() > 0)
        lines << m_stationsError;
    for (const NightsProblem& p : m_result.problems)
        lines << pathText(p.file) + QStringLiteral(": ") + QString::fromLocal8Bit(p.error);
    return lines;
}

void TForm_Nights::fillTable()
{
    QTableWidget* t = ui->Table_Nights;
    // Setting items and sorting them emit itemChanged; the flag makes tableItemChanged() ignore
    // these until the table is complete.
    m_filling = true;
    // With sorting on, a row could move as soon as its cell in the sorted column is set, and the
    // rest of the night's cells would land in another row. While it is off, row and night index
    // are the same.
    t->setSortingEnabled(false);
    t->clearContents();
    t->setRowCount(int(m_result.nights.size()));
    for (int row = 0; row < int(m_result.nights.size()); ++row) {
        const Night& n = m_result.nights[std::size_t(row)];
        auto* show = new QTableWidgetItem;
        show->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // Matches m_shown, which showResult() has just set to true throughout; a call at another
        // time would have to take the state from m_shown.
        show->setCheckState(Qt::Checked);
        show->setData(NightRole, row);
        t->setItem(row, ColShow, show);
        auto* file = textItem(QFileInfo(pathText(n.file())).fileName());
        file->setToolTip(pathText(n.file()));
        t->setItem(row, ColFile, file);
        t->setItem(row, ColSequence, numberItem(n.sequence, 0));
        t->setItem(row, ColIdentity, textItem(QString::fromStdString(n.identity)));
        t->setItem(row, ColEvening, textItem(n.dated ? dayText(n.evening) : tr("no date")));
        t->setItem(row, ColStart, textItem(localMinutes(n.start, n.startOffset)));
        t->setItem(row, ColEnd, textItem(localMinutes(n.end, n.endOffset)));
        t->setItem(row, ColHours, numberItem(n.hours(), 2));
        t->setItem(row, ColMeasures, numberItem(double(n.measures), 0));
        t->setItem(row, ColMedian, numberItem(n.median, 1));
        t->setItem(row, ColDarkest, numberItem(n.darkest, 0));
        // A missing figure gives an empty cell rather than 0, which would read as a measured
        // brightness.
        t->setItem(row, ColMsasMedian, n.msasMedian ? numberItem(*n.msasMedian, 2) : textItem({}));
        t->setItem(
            row, ColMsasDarkest, n.msasDarkest ? numberItem(*n.msasDarkest, 2) : textItem({}));
        const NightClear& c = m_clear[std::size_t(row)];
        const auto figure = [](const std::optional<double>& v, int decimals) {
            return v ? numberItem(*v, decimals) : textItem({});
        };
        t->setItem(row, ColClearFraction, figure(c.clearFraction(), 2));
        t->setItem(row, ColClearDarkMedian, figure(c.clearDarkMedian, 2));
        t->setItem(row, ColClearDarkMode, figure(c.clearDarkMode, 2));
        t->setItem(row, ColClearDarkest, figure(c.clearDarkest, 2));
    }
    // Sorts at once by the column the header has selected, so from here on a row number is no
    // longer a night index.
    t->setSortingEnabled(true);
    m_filling = false;
}

void TForm_Nights::redraw()
{
    // The reduced copy is computed on first need and kept until the next showResult(): switching
    // the box or hiding nights does not compute it again.
    if (clearDarkOnly() && !m_hasClearDark) {
        // The namespace is needed: inside the class the plain name finds the member without
        // arguments, which hides the free function.
        m_clearDark = kyrane::clearDarkOnly(m_result, m_clear);
        m_hasClearDark = true;
    }
    // The heat map keeps using the result after show() returns, so it gets one of the two members
    // and never a temporary. m_shown serves both, hence m_clearDark must keep the nights in the
    // order of m_result.
    m_heatMap->show(clearDarkOnly() ? m_clearDark : m_result, m_shown);
    // The overlay gets the full result whatever the box says; it tells clear from cloudy bins
    // through m_clear.
    m_overlay->show(m_result, m_shown, &m_clear);
}

void TForm_Nights::setClearDarkOnly(bool only)
{
    ui->CheckBox_ClearDark->setChecked(only); // redrawn through its signal when it changes
}

bool TForm_Nights::clearDarkOnly() const
{
    return ui->CheckBox_ClearDark->isChecked();
}

void TForm_Nights::setNightShown(int index, bool shown)
{
    if (index < 0 || std::size_t(index) >= m_shown.size())
        return;
    // The box and the charts follow: the change comes back through tableItemChanged.
    QTableWidget* t = ui->Table_Nights;
    // The row has to be searched for, since sorting may have put night 0 anywhere. When the box
    // already has the wanted state no signal comes, and nothing is redrawn.
    for (int row = 0; row < t->rowCount(); ++row) {
        QTableWidgetItem* item = t->item(row, ColShow);
        if (item && item->data(NightRole).toInt() == index) {
            item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
            return;
        }
    }
}

bool TForm_Nights::nightShown(int index) const
{
    return index >= 0 && std::size_t(index) < m_shown.size() && m_shown[std::size_t(index)];
}

void TForm_Nights::tableItemChanged(QTableWidgetItem* item)
{
    if (m_filling || !item || item->column() != ColShow)
        return;
    const int index = item->data(NightRole).toInt();
    const bool shown = item->checkState() == Qt::Checked;
    // itemChanged reports any change of the cell, not just its tick. Comparing with m_shown lets
    // only a real switch through to the costly redraw.
    if (index < 0 || std::size_t(index) >= m_shown.size() || m_shown[std::size_t(index)] == shown)
        return;
    m_shown[std::size_t(index)] = shown;
    redraw();
}

void TForm_Nights::tableCellDoubleClicked(int row, int)
{
    if (QTableWidgetItem* item = ui->Table_Nights->item(row, ColShow))
        openNight(item->data(NightRole).toInt());
}

void TForm_Nights::heatMapPressed(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The index comes from the result the heat map was given, perhaps m_clearDark, and is looked
    // up in m_result: another reason for both to share one order. It is -1 where no night is
    // drawn.
    const int index = m_heatMap->nightAt(event->position());
    if (index >= 0)
        openNight(index);
}

void TForm_Nights::openNight(int index)
{
    if (index < 0 || std::size_t(index) >= m_result.nights.size())
        return;
    const Night& n = m_result.nights[std::size_t(index)];
    if (m_fromArchive) {
        // The archive holds readings, not files: the night is written out to be opened.
        const QString day = n.dated ? dayText(n.evening) : QString();
        Dialogs::instance().error(this,
            tr("This night is in the archive, not in a file here. Write it out with\n"
               "kyrane-archive nights --station %1 --from %2 --to %2 --output FOLDER --archive "
               "%3\nthen open the file it writes.")
                .arg(m_archiveStation, day, m_archiveUrl));
        return;
    }
    // The path alone is not enough for the receiver, so the night's sequence number goes with it.
    emit nightOpened(pathText(n.file()), n.sequence);
}

void TForm_Nights::Button_OpenFolderClick()
{
    const QString folder = Dialogs::instance().folderName(this, lastFolder());
    if (!folder.isEmpty())
        openPaths({ folder });
}

void TForm_Nights::Button_OpenFilesClick()
{
    const QStringList files =
        Dialogs::instance().openFileNames(this, lastFolder(), tr("Fichier data texte (*.csv)"));
    if (!files.isEmpty())
        openPaths(files);
}

void TForm_Nights::Button_SavePngClick()
{
    const QString path = Dialogs::instance().saveFileName(
        this, dataFolder(), tr("PNG image (*.png)"), QStringLiteral("png"));
    if (path.isEmpty())
        return;
    // Tab 0 holds the heat map: changing the order of the tabs in the form changes which chart is
    // saved.
    QCustomPlot* plot = ui->Tabs->currentIndex() == 0 ? ui->Chart_HeatMap : ui->Chart_Overlay;
    // Written whole, never over a file shown: a full disk never leaves a cut image.
    std::vector<std::string> shown;
    for (const Night& night : m_result.nights)
        shown.push_back(night.file());
    if (const QString why = writeChartImage(plotImage(plot, 0, 0), localPath(path), shown);
        !why.isEmpty())
        Dialogs::instance().error(this, tr("Cannot write the image %1: %2").arg(path, why));
}

void TForm_Nights::dragEnterEvent(QDragEnterEvent* event)
{
    // A folder, or any number of CSV data files.
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty())
        return;
    // One unsuitable item refuses the whole drag: returning without accepting leaves the event
    // refused, so three CSV files and a picture cannot be dropped together.
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            return;
        const QFileInfo info(url.toLocalFile());
        if (!info.isDir() && !info.fileName().endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
            return;
    }
    event->acceptProposedAction();
}

void TForm_Nights::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    openPaths(paths);
}

} // namespace kyrane

namespace kyrane {

void TForm_Nights::Button_OpenArchiveClick()
{
    ArchiveChoiceDialog dialog(this);
    // Starts from the archive and station last used, or the default archive. setUrl() begins
    // listing the stations before the dialog is on screen.
    dialog.setUrl(archiveUrlOrDefault(m_archiveUrl), m_archiveStation);
    if (dialog.exec() == QDialog::Accepted)
        openArchive(dialog.url(), dialog.filter());
}

ArchiveChoiceDialog::ArchiveChoiceDialog(QWidget* parent)
    : QDialog(parent)
    , m_url(new QLineEdit)
    , m_stations(new QComboBox)
    , m_from(new QDateEdit)
    , m_to(new QDateEdit)
    , m_status(new QLabel)
{
    setWindowTitle(tr("Open archive"));
    auto* browse = new QPushButton(tr("Browse..."));
    auto* urlRow = new QHBoxLayout;
    urlRow->addWidget(m_url, 1);
    urlRow->addWidget(browse);
    auto* hint = new QLabel(tr("sqlite:PATH, or postgresql://USER@HOST:PORT/DB whose password "
                               "comes from ~/.pgpass or PGPASSWORD, never from here"));
    hint->setWordWrap(true);
    for (QDateEdit* date : { m_from, m_to }) {
        date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        date->setCalendarPopup(true);
    }
    m_stations->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_status->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(tr("Open"));
    // Stays off until listStations() has brought at least one station, so the dialog cannot be
    // accepted through this button without one.
    m_ok->setEnabled(false);

    // The widgets above were made without a parent; adding them to this layout makes the dialog
    // their owner.
    auto* form = new QFormLayout(this);
    form->addRow(tr("Archive"), urlRow);
    form->addRow(QString(), hint);
    form->addRow(tr("Station"), m_stations);
    form->addRow(tr("First evening"), m_from);
    form->addRow(tr("Last evening"), m_to);
    form->addRow(m_status);
    form->addRow(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_url, &QLineEdit::editingFinished, this, &ArchiveChoiceDialog::listStations);
    connect(browse, &QPushButton::clicked, this, [this] {
        const ArchiveAddress address = parseArchiveUrl(m_url->text().toStdString());
        // Browsing starts beside the archive already named when that is a SQLite file, else in the
        // data folder.
        const QString dir = address.ok() && address.engine == ArchiveEngine::SQLite
            ? QFileInfo(pathText(address.path)).absolutePath()
            : dataFolder();
        const QString file = Dialogs::instance().openFileName(
            this, dir, tr("SQLite archive (*.sqlite *.db);;All files (*)"));
        // Passing m_wanted on keeps the station preselected if the newly chosen archive has it
        // too.
        if (!file.isEmpty())
            setUrl(QStringLiteral("sqlite:") + file, m_wanted);
    });
    connect(m_stations, &QComboBox::currentIndexChanged, this, &ArchiveChoiceDialog::stationChosen);
}

ArchiveChoiceDialog::~ArchiveChoiceDialog()
{
    waitForWorkers(m_workers);
}

void ArchiveChoiceDialog::setUrl(const QString& url, const QString& station)
{
    m_url->setText(url);
    // Must be set before the listing ends, as its `done` step looks this station up.
    m_wanted = station;
    listStations();
}

QString ArchiveChoiceDialog::url() const
{
    return m_url->text().trimmed();
}

QString ArchiveChoiceDialog::status() const
{
    return m_status->text();
}

ArchiveNightsFilter ArchiveChoiceDialog::filter() const
{
    ArchiveNightsFilter filter;
    // The identity stored as the item's data, not the visible text, which also carries the site
    // and the count of nights.
    filter.station = m_stations->currentData().toString().toStdString();
    const auto day = [](const QDate& d) { return daysFromCivil(d.year(), d.month(), d.day()); };
    // Both dates become day numbers since 1970-01-01, the unit of a night's evening.
    filter.fromDay = day(m_from->date());
    filter.toDay = day(m_to->date());
    return filter;
}

void ArchiveChoiceDialog::listStations()
{
    const unsigned generation = ++m_generation;
    m_listing = true;
    m_ok->setEnabled(false);
    // Clearing moves the current index to -1, which stationChosen() ignores. The dates stay as
    // they were until the new list is in.
    m_stations->clear();
    m_status->setText(tr("Reading the stations of %1...").arg(urlWithoutPassword(url())));
    struct Job {
        std::vector<StationSummary> stations;
        std::string error;
    };
    auto job = std::make_shared<Job>();
    // The text is copied here because the worker may not read widgets.
    const std::string address = url().toStdString();
    m_workers.erase(std::remove_if(m_workers.begin(), m_workers.end(),
                        [](const QPointer<QThread>& w) { return w.isNull(); }),
        m_workers.end());
    m_workers.push_back(runOffThread(
        this,
        [job, address] {
            ArchiveStore store;
            ArchiveResult r = openExisting(store, address);
            if (r.ok())
                r = store.stations(job->stations);
            job->error = r.error;
        },
        [this, job, generation] {
            if (generation != m_generation)
                return;
            m_listing = false;
            m_list = std::move(job->stations);
            {
                // The first item added to an empty box becomes current and would set the dates for
                // a station that may not be the wanted one. The items go in the order of m_list,
                // since stationChosen() uses the box's index in that list.
                const QSignalBlocker quiet(m_stations);
                for (const StationSummary& s : m_list) {
                    QString text = QString::fromStdString(s.station.identity);
                    if (!s.station.site.empty())
                        text += QStringLiteral(" - ") + QString::fromStdString(s.station.site);
                    text += QStringLiteral(" (%1)").arg(
                        QString::fromStdString(countText(s.nights, "night", "nights")));
                    m_stations->addItem(text, QString::fromStdString(s.station.identity));
                }
            }
            const int wanted = m_stations->findData(m_wanted);
            // findData() gives -1 for a station this archive lacks, and the first one is taken
            // instead. With an empty list the index stays -1.
            m_stations->setCurrentIndex(wanted >= 0 ? wanted : 0);
            // Called directly because setCurrentIndex() emits nothing when the index does not
            // change, as for the first station, already current.
            stationChosen(m_stations->currentIndex());
            if (!job->error.empty())
                m_status->setText(QString::fromStdString(job->error));
            else if (m_list.empty())
                m_status->setText(tr("The archive holds no station yet."));
            else
                m_status->setText(tr("%1 in the archive.")
                                      .arg(QString::fromStdString(
                                          countText(m_list.size(), "station", "stations"))));
            m_ok->setEnabled(!m_list.empty());
            emit stationsListed(job->error.empty());
        }));
}

void ArchiveChoiceDialog::stationChosen(int index)
{
    if (index < 0 || std::size_t(index) >= m_list.size())
        return;
    // Its whole record by default: from the evening before its first reading to its last.
    const StationSummary& s = m_list[std::size_t(index)];
    const auto date = [](std::int64_t ms) {
        int y = 0, m = 0, d = 0;
        // Integer division rounds towards zero, so instants before 1970 are shifted first to round
        // down: -1 ms gives -86400000 / 86400000 = -1, which is 1969-12-31, where plain division
        // would give day 0.
        civilFromDays(ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000, y, m, d);
        return QDate(y, m, d);
    };
    // Readings after midnight belong to the evening before. A first reading at 1500000000000 ms
    // falls on day 17361, 2017-07-14 at 02:40 UTC, so the first evening offered is 2017-07-13.
    m_from->setDate(date(s.first).addDays(-1));
    m_to->setDate(date(s.last));
}

} // namespace kyrane
