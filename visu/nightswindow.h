#pragma once

#include "archivenights.h"
#include "nightclear.h"
#include "nights.h"
#include "stations.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QThread;
class QCustomPlot;
class QDragEnterEvent;
class QDropEvent;
class QMouseEvent;
class QTableWidget;
class QTableWidgetItem;

namespace Ui {
class TForm_Nights;
}

namespace kyrane {

class NightsHeatMap;
class NightsOverlay;

/// The Nights window: every sequence of many CSV data files as a night, in a sortable table
/// (a check box shows or hides each), an hourglass heat map and an overlay on time of night.
/// Clicking a night in the map, or double clicking it in the table, asks for it to be opened.
class TForm_Nights : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Nights(QWidget* parent = nullptr);
    ~TForm_Nights() override;

    /// Reads the CSV files and folders of `paths` (in parallel) in place of what was shown.
    /// Files that cannot be read are listed under the charts; the rest is shown. False when no
    /// night was found.
    bool openPaths(const QStringList& paths);
    /// Reads the station profiles from `path` (empty: stations.ini in the data folder); they
    /// apply from the next openPaths(), which reads the file again.
    StationsResult setStationsFile(const QString& path);
    /// The profiles of `path` changed (saved from another window, or the file named another):
    /// the files shown are read again with them.
    void followStations(const QString& path);

    /// Reads the nights of `filter` from the archive at `url` (empty: the data folder's SQLite
    /// archive) on a worker thread: the window stays live, says what it reads, and shows the
    /// nights when they are read (archiveRead() then). A later open supersedes it.
    void openArchive(const QString& url, const ArchiveNightsFilter& filter);
    /// An archive is being read.
    bool isReading() const { return m_readingArchive; }

    /// Window place, last folder, last archive and station, as saved by saveSettings().
    void restoreSettings(const QSettings& settings);
    void saveSettings(QSettings& settings) const;
    /// The folder file dialogs open in: the last one read, else the data folder.
    QString lastFolder() const;

    /// What was read (tests read it).
    const NightsResult& result() const { return m_result; }
    /// The clear sky of every night of result(), in its order.
    const std::vector<NightClear>& clearSky() const { return m_clear; }
    /// The heat map shows the clear-dark sky alone (the box "Clear-dark only").
    void setClearDarkOnly(bool only);
    bool clearDarkOnly() const;
    /// Shows or hides night `index` (an index into result().nights) in the charts and its box.
    void setNightShown(int index, bool shown);
    bool nightShown(int index) const;
    /// Asks for night `index` to be opened: emits nightOpened with its file and sequence.
    void openNight(int index);
    /// The problems listed (tests read them), one line each: file, then the reason.
    QStringList problemLines() const;

    QTableWidget* table() const;
    QCustomPlot* heatMapChart() const;
    QCustomPlot* overlayChart() const;
    const NightsHeatMap& heatMap() const { return *m_heatMap; }
    const NightsOverlay& overlay() const { return *m_overlay; }

    /// "Open a folder...": every CSV data file of a chosen folder.
    void Button_OpenFolderClick();
    /// "Open files...": chosen CSV data files.
    void Button_OpenFilesClick();
    /// "Save as PNG...": the chart on show, into a chosen file.
    void Button_SavePngClick();
    /// "Open archive...": an archive, a station and dates, chosen in a dialog.
    void Button_OpenArchiveClick();

signals:
    /// A night was chosen: `file` (its path) and `sequence` (from 1).
    void nightOpened(const QString& file, int sequence);
    /// The archive asked for by openArchive() was read (`ok`) or could not be.
    void archiveRead(bool ok);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    /// Shows m_result; `source` says where it came from ("from 3 files" when empty).
    void showResult(const QString& title, const QString& source = {});
    void setupConnections();
    void fillTable();
    void redraw();
    void tableItemChanged(QTableWidgetItem* item);
    void tableCellDoubleClicked(int row, int column);
    void heatMapPressed(QMouseEvent* event);

    std::unique_ptr<Ui::TForm_Nights> ui;
    std::unique_ptr<NightsHeatMap> m_heatMap;
    std::unique_ptr<NightsOverlay> m_overlay;
    NightsResult m_result;
    std::vector<NightClear> m_clear; // per night of m_result
    NightsResult m_clearDark; // m_result's clear-dark bins, made when first shown
    bool m_hasClearDark = false;
    std::vector<bool> m_shown; // per night of m_result
    StationBook m_stations;
    QString m_stationsPath; // empty: the data folder's stations.ini
    QString m_stationsError; // why the profiles could not be read at the last open, or empty
    QStringList m_paths; // what the last openPaths() read
    QString m_lastFolder; // where the last files were read from
    QString m_archiveUrl; // the last archive asked for, and its station
    QString m_archiveStation;
    QString m_archiveError; // why the last archive could not be read, or empty
    std::vector<QPointer<QThread>> m_workers; // reading archives; waited for at the end
    unsigned m_generation = 0; // of the last open: what an older worker read is dropped
    bool m_readingArchive = false;
    bool m_fromArchive = false; // the nights shown were read from an archive
    bool m_filling = false; // the table is being filled: its item changes are not the operator's
};

/// An archive URL as shown and remembered: never with a password, even one the archive would
/// refuse ("postgresql://user:pw@host/db" shows as "postgresql://user@host/db").
QString urlWithoutPassword(const QString& url);

/// "Open archive...": the archive's URL (a SQLite file or a PostgreSQL server, whose password
/// comes only from ~/.pgpass or PGPASSWORD), one of its stations and a range of evenings. The
/// stations are listed on a worker thread whenever the URL is changed.
class ArchiveChoiceDialog : public QDialog {
    Q_OBJECT
public:
    explicit ArchiveChoiceDialog(QWidget* parent = nullptr);
    ~ArchiveChoiceDialog() override;

    /// Sets the URL and lists its stations (`station` chosen when listed).
    void setUrl(const QString& url, const QString& station = {});
    QString url() const;
    /// The station and dates chosen.
    ArchiveNightsFilter filter() const;
    QComboBox* stations() const { return m_stations; }
    QString status() const;
    bool isListing() const { return m_listing; }

signals:
    void stationsListed(bool ok);

private:
    void listStations();
    void stationChosen(int index);

    QLineEdit* m_url;
    QComboBox* m_stations;
    QDateEdit* m_from;
    QDateEdit* m_to;
    QLabel* m_status;
    QPushButton* m_ok;
    std::vector<QPointer<QThread>> m_workers;
    unsigned m_generation = 0;
    bool m_listing = false;
    QString m_wanted; // the station to choose once listed
    std::vector<StationSummary> m_list;
};

} // namespace kyrane
