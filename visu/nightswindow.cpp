#include "nightswindow.h"

#include "dialogs.h"
#include "night.h"
#include "nightscharts.h"
#include "sequencechart.h"
#include "text.h"
#include "ui_nightswindow.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QSignalBlocker>
#include <QUrl>
#include <qcustomplot.h>

#include <cmath>

namespace kyrane {

namespace {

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
    ColumnCount
};

constexpr int NightRole = Qt::UserRole; // the night's index in the result, on the first column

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
    return QString::fromStdString(isoLocal(instant, offset))
        .left(16)
        .replace(QLatin1Char('T'), QLatin1Char(' '));
}

} // namespace

TForm_Nights::TForm_Nights(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm_Nights>())
{
    ui->setupUi(this);
    setWindowFlag(Qt::Window, true);
    ui->List_Problems->setVisible(false);
    m_heatMap = std::make_unique<NightsHeatMap>(ui->Chart_HeatMap);
    m_overlay = std::make_unique<NightsOverlay>(ui->Chart_Overlay);

    QTableWidget* t = ui->Table_Nights;
    t->setColumnCount(ColumnCount);
    t->setHorizontalHeaderLabels({ tr("Show"), tr("File"), tr("Seq."), tr("Identity"),
        tr("Evening"), tr("Start (local)"), tr("End (local)"), tr("Hours"), tr("Measures"),
        tr("Median"), tr("Darkest"), tr("Median mag/arcsec²"), tr("Darkest mag/arcsec²") });
    t->verticalHeader()->setVisible(false);
    t->verticalHeader()->setDefaultSectionSize(20);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->Splitter->setSizes({ 480, 720 });

    setupConnections();
    setStationsFile(QString());
}

TForm_Nights::~TForm_Nights() = default;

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
    connect(ui->Table_Nights, &QTableWidget::itemChanged, this, &TForm_Nights::tableItemChanged);
    connect(ui->Table_Nights, &QTableWidget::cellDoubleClicked, this,
        &TForm_Nights::tableCellDoubleClicked);
    connect(ui->Chart_HeatMap, &QCustomPlot::mousePress, this, &TForm_Nights::heatMapPressed);
}

StationsResult TForm_Nights::setStationsFile(const QString& path)
{
    m_stationsPath = path;
    const QString file = path.isEmpty() ? dataFolder() + QStringLiteral("stations.ini") : path;
    const StationsResult result = readStationsFile(localPath(file), m_stations);
    m_stationsError.clear();
    if (!result.ok()) {
        m_stations = StationBook {};
        m_stationsError = file + QStringLiteral(": ") + QString::fromLocal8Bit(result.error);
    }
    return result;
}

void TForm_Nights::followStations(const QString& path)
{
    m_stationsPath = path;
    if (!m_paths.isEmpty())
        openPaths(m_paths);
}

bool TForm_Nights::openPaths(const QStringList& paths)
{
    // The profiles as they are now: saved from the visualisation window or edited by hand since.
    setStationsFile(m_stationsPath);
    m_paths = paths;
    std::vector<std::string> list;
    for (const QString& p : paths)
        list.push_back(localPath(p));
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct RestoreCursor {
            ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
        } restore;
        m_result = readNights(list, m_stations);
    }
    m_shown.assign(m_result.nights.size(), true);

    ui->List_Problems->clear();
    ui->List_Problems->addItems(problemLines());
    ui->List_Problems->setVisible(ui->List_Problems->count() > 0);
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return QString::fromStdString(countText(n, one, many));
    };
    ui->Label_Summary->setText(
        tr("%1 from %2; %3")
            .arg(count(m_result.nights.size(), "night", "nights"),
                count(m_result.files, "file", "files"),
                count(std::size_t(ui->List_Problems->count()), "problem", "problems")));
    setWindowTitle(paths.size() == 1 ? tr("Nights - %1").arg(QFileInfo(paths.front()).fileName())
                                     : tr("Nights"));
    fillTable();
    redraw();
    return !m_result.nights.empty();
}

QStringList TForm_Nights::problemLines() const
{
    QStringList lines;
    if (!m_stationsError.isEmpty())
        lines << m_stationsError;
    for (const NightsProblem& p : m_result.problems)
        lines << pathText(p.file) + QStringLiteral(": ") + QString::fromLocal8Bit(p.error);
    return lines;
}

void TForm_Nights::fillTable()
{
    QTableWidget* t = ui->Table_Nights;
    m_filling = true;
    t->setSortingEnabled(false);
    t->clearContents();
    t->setRowCount(int(m_result.nights.size()));
    for (int row = 0; row < int(m_result.nights.size()); ++row) {
        const Night& n = m_result.nights[std::size_t(row)];
        auto* show = new QTableWidgetItem;
        show->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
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
        t->setItem(row, ColMsasMedian, n.msasMedian ? numberItem(*n.msasMedian, 2) : textItem({}));
        t->setItem(
            row, ColMsasDarkest, n.msasDarkest ? numberItem(*n.msasDarkest, 2) : textItem({}));
    }
    t->setSortingEnabled(true);
    m_filling = false;
}

void TForm_Nights::redraw()
{
    m_heatMap->show(m_result, m_shown);
    m_overlay->show(m_result, m_shown);
}

void TForm_Nights::setNightShown(int index, bool shown)
{
    if (index < 0 || std::size_t(index) >= m_shown.size())
        return;
    // The box and the charts follow: the change comes back through tableItemChanged.
    QTableWidget* t = ui->Table_Nights;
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
    const int index = m_heatMap->nightAt(event->position());
    if (index >= 0)
        openNight(index);
}

void TForm_Nights::openNight(int index)
{
    if (index < 0 || std::size_t(index) >= m_result.nights.size())
        return;
    const Night& n = m_result.nights[std::size_t(index)];
    emit nightOpened(pathText(n.file()), n.sequence);
}

void TForm_Nights::Button_OpenFolderClick()
{
    const QString folder = Dialogs::instance().folderName(this, dataFolder());
    if (!folder.isEmpty())
        openPaths({ folder });
}

void TForm_Nights::Button_OpenFilesClick()
{
    const QStringList files =
        Dialogs::instance().openFileNames(this, dataFolder(), tr("Fichier data texte (*.csv)"));
    if (!files.isEmpty())
        openPaths(files);
}

void TForm_Nights::Button_SavePngClick()
{
    const QString path = Dialogs::instance().saveFileName(
        this, dataFolder(), tr("PNG image (*.png)"), QStringLiteral("png"));
    if (path.isEmpty())
        return;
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
