#pragma once

#include "nights.h"
#include "stations.h"

#include <QStringList>
#include <QWidget>
#include <memory>
#include <vector>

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

    /// What was read (tests read it).
    const NightsResult& result() const { return m_result; }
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

signals:
    /// A night was chosen: `file` (its path) and `sequence` (from 1).
    void nightOpened(const QString& file, int sequence);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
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
    std::vector<bool> m_shown; // per night of m_result
    StationBook m_stations;
    QString m_stationsPath; // empty: the data folder's stations.ini
    QString m_stationsError; // why the profiles could not be read at the last open, or empty
    QStringList m_paths; // what the last openPaths() read
    bool m_filling = false; // the table is being filled: its item changes are not the operator's
};

} // namespace kyrane
