#pragma once

#include "csvreader.h"
#include "stations.h"

#include <QPen>
#include <QSharedPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

class QAction;
class QCustomPlot;
class QCPGraph;
class QDragEnterEvent;
class QDropEvent;
class QCPTextElement;

namespace Ui {
class TForm_Visu;
}

namespace kyrane {

class ClockTicker;
class OrderedSeries;
class SkyShading;
struct SequenceFrame;
class TForm_Nights;

/// The visualisation window: one sequence of a CSV data file plotted against time of day.
class TForm_Visu : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Visu(QWidget* parent = nullptr);
    ~TForm_Visu() override;

    /// Loads the CSV data file at `path` and shows sequence `sequence` (from 1; sequence 1 when
    /// the file has no such sequence). On failure reports it (error dialog naming the line),
    /// keeps showing the previous file and returns false.
    bool openCsv(const QString& path, int sequence = 1);
    /// The loaded file's path (empty before any).
    const QString& csvFileName() const { return m_csvFileName; }
    /// Shows sequence n (from 1); out of range does nothing.
    void ShowSequence(int n);

    /// The loaded file (tests read it).
    const CsvData& data() const { return m_data; }
    /// The chart (`Chart`) and its line series (`LineSerie`).
    QCustomPlot* chart() const;
    QCPGraph* lineSerie() const;
    /// The clear measures drawn solid over the line, which is then faint (empty, and the line
    /// solid, without a zero point to test the sky by).
    QCPGraph* clearLine() const { return m_clearLine; }
    /// Saves the chart as a PNG of the given size (0 = the chart's own), through a temporary file
    /// renamed into place; false on failure, with the reason in `error`. Refuses to write over
    /// the loaded CSV file.
    bool saveChartPng(const QString& path, int width = 0, int height = 0, QString* error = nullptr);
    /// As saveChartPng(), to the file at `localPath` (the system's bytes of the name).
    bool saveChartPngLocal(
        const std::string& localPath, int width, int height, QString* error = nullptr);

    /// Click on the open-file picture: choose a CSV data file and load it; cancel changes nothing.
    void Image_OpenFileClick();
    /// A selector item was chosen: shows sequence index + 1.
    void ComboBox_SequenceChange(int index);

    /// Text typed into the selector: shows that sequence when it is a number from 1 to the count,
    /// otherwise puts the shown sequence's number back.
    void ComboBox_SequenceEdited();
    /// Asks for a PNG file name and saves the chart there (Ctrl+S, chart context menu).
    void saveChartAs();
    /// Shows the Nights window (Ctrl+N, chart context menu); the first time, with the nights of
    /// the folder of the file shown here.
    void openNightsWindow();
    /// The Nights window, once opened (tests read it).
    TForm_Nights* nightsWindow() const { return m_nights.get(); }
    /// Shows sequence `sequence` of `file` (a night chosen in the Nights window) and comes to
    /// the front; on failure reports it and keeps the previous file.
    bool openNight(const QString& file, int sequence);
    /// Fits both axes to the whole shown sequence again (double click on the chart).
    void showWholeSequence();
    /// Number of the sequence on the chart (from 1), 0 when none is shown.
    int shownSequence() const { return m_shown; }
    /// Reads the station profiles from `path` (the default is stations.ini in the data folder);
    /// a missing file gives no profile. On error the profiles are left empty.
    StationsResult setStationsFile(const QString& path);
    /// The station profiles in use.
    const StationBook& stations() const { return m_stations; }
    /// The profile of the shown sequence's photometer (the default one when it has none).
    Station shownStation() const;
    /// Click on "Station...": edits the shown photometer's profile in a dialog, then saves it.
    void Button_StationClick();
    /// Puts `station` into the profiles, writes the stations file and redraws; false (reported)
    /// when the file cannot be written.
    bool applyStation(const Station& station);
    /// The sky-brightness box: values in mag/arcsec^2 (checked) or raw counts.
    void CheckBox_MsasClick(bool checked);
    /// True while the chart shows mag/arcsec^2.
    bool showsSkyBrightness() const { return m_msasShown; }
    /// Computes and shows the statistics of the shown sequence (done after each change of
    /// sequence, once the chart is drawn).
    void updateStatistics();
    /// The statistics line (tests read it); its tool tip holds every figure.
    QString statisticsText() const;
    /// The time axis' ticker and the twilight bands (tests read them).
    ClockTicker* clockTicker() const { return m_ticker.data(); }
    const SkyShading& skyShading() const { return *m_shading; }
    const OrderedSeries& series() const { return *m_series; }

    /// True while each measure is marked by a dot: whenever the visible range holds at most two
    /// points per pixel across the chart (decided at each redraw).
    bool pointMarksShown() const;

signals:
    /// The station profiles changed: read again from the file, or one edited and saved.
    void stationsChanged();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    /// openCsv() for a file the operator chose (the open-file picture, a drop): a path longer
    /// than 255 characters is refused and reported.
    bool openChosenCsv(const QString& path);
    /// As openCsv(), reading the file at `localPath` (the system's bytes of the name, which need
    /// not be UTF-8) while m_csvFileName names it in messages and the title.
    bool loadLocalFile(const std::string& localPath, int sequence);
    void setupConnections();
    void setupChart();
    void showNoSequence();
    void updatePointMarks();
    void showSky(const CsvSequence& sequence, const Station& station, double first, double last);
    void showClearSky(const CsvSequence& sequence, const SequenceFrame& frame, bool sorted);
    QString titleLine() const;

    std::unique_ptr<Ui::TForm_Visu> ui;
    QString m_csvFileName; // the loaded file, as messages and the title name it
    CsvData m_data;
    std::string m_loadedPath; // local path of the loaded file, never overwritten by an image
    QString m_caption; // the design caption of the window, before the file's name
    QCPGraph* LineSerie = nullptr; // the first graph of m_series
    QCPGraph* m_clearLine = nullptr; // the clear measures, solid over the faint line of all
    QPen m_linePen; // the line's own pen, faint where the clear measures are drawn over it
    std::unique_ptr<OrderedSeries> m_series;
    std::unique_ptr<SkyShading> m_shading;
    std::unique_ptr<TForm_Nights> m_nights; // a window of its own, not kept above this one
    QAction* m_nightsAction = nullptr;
    QSharedPointer<ClockTicker> m_ticker;
    StationBook m_stations;
    QString m_stationsPath; // empty: the data folder's stations.ini
    bool m_msasShown = false;
    int m_statsGeneration = 0; // the statistics computed belong to this ShowSequence() call
    QAction* m_openAction = nullptr;
    QAction* m_saveAction = nullptr;
    QAction* m_showAllAction = nullptr;
    int m_shown = 0; // sequence on the chart, from 1; 0 = none
    // Extent of the shown sequence, for the double click that shows it all again.
    double m_keyMin = 0, m_keyMax = 1; // seconds since 1970-01-01T00:00Z
    double m_valueMin = 0, m_valueMax = 1; // raw counts, or mag/arcsec^2
};

} // namespace kyrane
