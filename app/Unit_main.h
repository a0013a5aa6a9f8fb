#pragma once

#include "monitoring.h"
#include "photometersession.h"
#include "portlistbox.h"
#include "serialport.h"

#include <QByteArray>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QString>
#include <QTime>
#include <QTimer>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

class QCheckBox;
class QThread;
class QCPCurve;
class QSettings;
class QCustomPlot;
class QLabel;

namespace Ui {
class TForm_Base;
}

namespace kyrane {

class TForm_Visu;
class LiveChart;
class LiveRecording;
class Reconnector;

/// The main window: connection strip and the four tabs. It shows what the PhotometerSession
/// reports (the session reads and dispatches every frame) and asks it to act. Handlers are
/// grouped by job in Unit_main.cpp (start-up, connection, the session's reports, monitoring),
/// Unit_main_sequence.cpp (measuring sequence) and Unit_main_memory.cpp (download, erase,
/// conversion).
class TForm_Base : public QMainWindow {
    Q_OBJECT
public:
    /// `visu` is the visualisation window that "Display curve" shows (not owned; may be null).
    explicit TForm_Base(TForm_Visu* visu = nullptr, QWidget* parent = nullptr);
    ~TForm_Base() override;

    Ui::TForm_Base* form() const { return ui.get(); }
    /// The dialogue with the photometer; the window only asks it to act and shows its reports.
    PhotometerSession* session() const { return m_session; }
    /// Records in the photometer memory, from the last parameters reply.
    std::int32_t memoryRecordCount() const;
    TForm_Visu* visu() const { return m_visu; }
    /// The live chart's line (what its last redraw showed).
    QCPCurve* lightSeries() const;

    // --- start-up and states (Unit_main.cpp)
    void FormCreate();
    void DisableSessionControls();
    /// `clearChart` false keeps the chart and the labels (a photometer brought back).
    void ResetSessionDisplay(bool clearChart = true);

    // --- connection and dispatch (Unit_main.cpp)
    void Image_ConnexionClick();
    void Label_IdentityClick();
    void SpeedButton_Valid4Click();
    void portLost(const QString& reason);

    // --- monitoring (Unit_main.cpp)
    void Button_StartStopClick();
    void Button_ClearGraphClick();
    void TraiterMonitoring(const MonitoringSample& sample);

    // --- measuring sequence (Unit_main_sequence.cpp)
    void ZV_JourDesMesuresChange();
    void ZV_DebutMesuresCheckBoxChange();
    void ZV_DureeMesuresChange();
    void EcrireConfiguration();
    /// Reads a parameters reply into the pickers and the memory display; a reply that cannot be
    /// read is reported and the earlier steps kept.
    void ParseParametersReply(const QByteArray& frame);
    /// Shows a parameters reply the session read.
    void showParameters(const ParametersReply& reply);
    void applyEndTimeRule();
    /// "Out of memory !" while the duration on screen does not fit in the recording time left.
    void showSequenceFit();
    void applyMemoryEstimate(const QByteArray& countText, std::int32_t count);

    // --- download, erase, conversion (Unit_main_memory.cpp)
    void Button_FichierTransfertMemoireClick();
    void Button_TransfertMemoireClick();
    void Timer_FinTransfertTimer();
    void Button_EffacerMemoireClick();
    void Button_FichierConversionClick();
    void Button_ConversionClick();
    void Timer_ConversionTimer();
    void Button_VisualiserClick();

    /// Shows a message in the connection label in a colour (purple, green or red); false when
    /// the label is too narrow and shows it elided (whole in the tooltip).
    bool showConnectionMessage(const QString& text, const QColor& colour);

    // --- window shell (Unit_main.cpp)
    /// Sends "$Q%" and closes the port when it is open.
    void FormClose();
    /// During a download, asks whether to abandon it; true when the operator may go on.
    bool confirmLeavingDownload();
    /// A conversion is waiting for its tick or running.
    bool converting() const;
    /// "Download completed !" is shown and the group goes back to idle on the next tick of
    /// Timer_FinTransfert (two seconds after the download ended).
    bool downloadGroupResetPending() const;
    /// The live chart of the Acquisition tab (tests read its points).
    LiveChart* liveChart() const { return m_liveChart; }
    /// The recording of the live samples (into DataFolder/live/).
    LiveRecording* recording() const { return m_recording; }
    /// Watches for a lost photometer to come back.
    Reconnector* reconnector() const { return m_reconnector; }

    // --- settings kept between runs (Unit_main.cpp); main() reads them at start and writes
    // them at the end, so a window made by a test starts as designed.
    /// Window size and place, last folder of each file dialog, Record and the chart options.
    void saveSettings(QSettings& settings) const;
    void restoreSettings(const QSettings& settings);
    // --- the archive (Unit_main_archive.cpp)
    /// Imports each written CSV (a conversion's, a live recording's at its end) when ticked.
    QCheckBox* importBox() const { return m_importBox; }
    /// Queues `csv` for import into the archive, on a worker thread one file after the other;
    /// `live` says where the outcome is shown (the recording's line, or the conversion group's).
    /// The file itself is never touched.
    void importIntoArchive(const QString& csv, bool live);
    /// Files queued or being imported.
    bool importing() const { return m_importRunning || !m_importQueue.empty(); }
    /// The last import's outcome as the window shows it.
    QString archiveMessage() const;
    // --- recording and reconnection (Unit_main.cpp)
    void CheckBox_RecordClick(bool checked);
    void ComboBox_ViewChange(int index);

signals:
    /// An import into the archive ended: `ok` when the file's readings are all in it.
    void archiveImported(const QString& csv, bool ok, const QString& message);
    /// The program should end (after a disconnection, or when the window closes); main() quits
    /// the application on it, queued, so the handler that asks returns first.
    void terminateRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    /// Keeps the anchored controls at their distance from the edges when the window is resized.
    void resizeEvent(QResizeEvent* event) override;
    /// Clicks on the connection picture and the identity label; auto-sized labels growing.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupConnections();
    void setupArchiveImport();
    /// The import box's tooltip names the archive in use.
    void showArchiveTip();
    void startNextImport();
    void connectPhotometer();
    void disconnectPhotometer();
    void sessionStateChanged(SessionState state);
    void sessionFailed(SessionError error, const QString& detail);
    void downloadProgress(qint64 received, qint64 expected, int packets);
    void downloadFinished(const DownloadResult& result);
    void eraseAcknowledged();
    /// Enables each control whose operation the session would accept now.
    void updateControls();
    /// File name, Raw data file and Conversion: fixed while a download or a conversion runs.
    void updateFileControls();
    void setIdentityBackground(const QColor& colour);
    void showConnectionFailure(const QString& caption, const QString& reason);
    /// Hides the identity editor without writing anything.
    void closeIdentityEditor();
    void setupGeometryRules();
    void applyAnchors();
    void fitAutoSizeLabels(QWidget* container);
    void showNewestSample();
    /// Shows the live chart's time axis in the zone of the photometer's station.
    void showStationZone(const QString& identity);
    void showRecordingMessage(const QString& text, const QColor& colour, const QString& tip);
    QString findPort();

    QString PortName;
    QString DataFolder; // ends with a separator
    /// The folder the raw data file dialogs open in: the last one used, or the data folder.
    QString LastFolder;
    /// Where conversions and live recordings are imported: empty, the data folder's SQLite
    /// archive; or a URL kept in the settings ("main/archive"; a PostgreSQL server's password
    /// comes from ~/.pgpass or PGPASSWORD).
    QString ArchiveUrl;

    // --- sequence and memory figures
    std::int32_t RemainingSeconds = 0; // recording time left, from the last parameters reply

    // --- download and conversion
    QString DownloadFileName;
    QString RawFileName; // the chosen raw data file ("" when none is chosen)
    bool Converting = false; // Timer_ConversionTimer is converting (a question may be open)

    TSerialPortList* SerialPortList = nullptr; // the form's port list
    QTimer* Timer_FinTransfert = nullptr;
    QTimer* Timer_Conversion = nullptr;

    // A control that follows the window's edges (see setupGeometryRules).
    struct Anchored {
        QWidget* widget = nullptr;
        QRect start; // geometry at the window's design size
        int rules = 0; // AnchorRule bits
    };
    std::vector<Anchored> m_anchored;
    // Labels that grow to their text (never below their design size), by container.
    struct AutoSizeLabel {
        QLabel* label = nullptr;
        QRect start;
    };
    std::vector<AutoSizeLabel> m_autoSizeLabels;

    std::unique_ptr<Ui::TForm_Base> ui;
    TForm_Visu* m_visu = nullptr;
    LiveChart* m_liveChart = nullptr;
    PhotometerSession* m_session = nullptr;
    LiveRecording* m_recording = nullptr;
    Reconnector* m_reconnector = nullptr;
    bool m_identified = false; // the session reached Ready once since the connection click
    bool m_remainingKnown = false; // RemainingSeconds is this photometer's, from a reply
    QString m_convertedCsv; // the CSV file the last conversion wrote, for "Display curve"
    QString m_connectionMessage; // what the connection label says, whole
    bool m_downloadCompletedShown = false; // the download group says "Download completed !"
    // The newest monitoring frame, shown on the labels at the live chart's next redraw.
    MonitoringSample m_newestSample;
    bool m_newestSampleShown = true;
    // Imports into the archive: one worker at a time, the files waiting their turn.
    QCheckBox* m_importBox = nullptr;
    QLabel* m_archiveLabel = nullptr;
    struct ImportJob {
        QString csv;
        bool live = false;
    };
    std::deque<ImportJob> m_importQueue;
    bool m_importRunning = false;
    QThread* m_importThread = nullptr; // waited for when the window goes
    QString m_archiveMessage;
};

} // namespace kyrane
