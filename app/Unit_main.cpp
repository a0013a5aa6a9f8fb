// The main window: start-up, the two control states, the connection strip, what the session
// reports (it reads and dispatches the frames) and the live monitoring. Sequence and memory
// handlers live in Unit_main_sequence.cpp and Unit_main_memory.cpp.

#include "Unit_main.h"

#include "nightswindow.h"

#include "cli.h"
#include "datafolder.h"
#include "dialogs.h"
#include "livechart.h"
#include "liverecording.h"
#include "monitoring.h"
#include "palette.h"
#include "protocol.h"
#include "reconnector.h"
#include "text.h"
#include "timemodel.h"
#include "ui_Unit_main.h"
#include "unit_Visu.h"

#include <QAction>
#include <QCloseEvent>
#include <QColor>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimeZone>
#include <cstdio>

// The pictures live in this static library: register them before the first window needs them.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace kyrane {

namespace {

/// The caption of a lost line. A hang-up (an unplugged adapter) comes back from the system as
/// an ioctl or I/O error whose text means nothing to an operator: it is named for what happened,
/// and the system's text goes into the tooltip.
QString lostCaption(const QString& reason)
{
    static const char* const hangUps[] = { "Inappropriate ioctl", "Input/output error",
        "No such device", "hung up", "Broken pipe", "Resource", "removed" };
    for (const char* hangUp : hangUps) {
        if (reason.contains(QLatin1String(hangUp), Qt::CaseInsensitive))
            return QObject::tr("Connection lost: the adapter was unplugged or the line hung up");
    }
    return QObject::tr("Connection lost: %1").arg(reason);
}

// The client area the controls' positions are given for.
constexpr int DesignWidth = 659;
constexpr int DesignHeight = 592;

enum AnchorRule {
    MoveWithRight = 1, // anchored right only: keeps its distance from the right edge
    StretchWidth = 2, // anchored left and right
    StretchHeight = 4, // anchored top and bottom
    CentreHorizontally = 8 // centred in its container
};

} // namespace

TForm_Base::TForm_Base(TForm_Visu* visu, QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TForm_Base>())
    , m_visu(visu)
{
    initResources();
    ui->setupUi(this);
    // The caption and the About tab as designed, with this version and the month of its date.
    const QString month =
        QLocale(QLocale::English)
            .toString(QDate::fromString(QString::fromLatin1(cli::versionDate()), Qt::ISODate),
                QStringLiteral("MMMM yyyy"));
    const QString version = QString::fromLatin1(cli::version());
    setWindowTitle(
        QStringLiteral("KYRANE %1 - Photometer          QOR - ZANIR     %2").arg(version, month));
    ui->Label_Version->setText(QStringLiteral("Version %1  - %2").arg(version, month));

    SerialPortList = ui->SerialPortList;
    // The detection switches as stored with the window: CP210x adapters only.
    SerialPortList->DetectNativePort = false;
    SerialPortList->DetectFTDI = false;
    SerialPortList->DetectCPX = true;
    SerialPortList->DetectBluetooth = false;

    m_session = new PhotometerSession(this);
    m_session->port()->SetDevice(QStringLiteral("COM1"));

    Timer_FinTransfert = new QTimer(this);
    Timer_FinTransfert->setInterval(2000);
    Timer_Conversion = new QTimer(this);
    Timer_Conversion->setInterval(1000);

    m_liveChart = new LiveChart(ui->Chart, this);
    connect(m_liveChart, &LiveChart::redrawn, this, &TForm_Base::showNewestSample);
    m_reconnector = new Reconnector(
        m_session, [this] { return findPort(); }, this);
    // The data folder as FormCreate makes it.
    m_recording = new LiveRecording(
        m_session, QFile::decodeName(kyrane::DataFolder::ofUser().liveFolder().c_str()), this);
    m_liveChart->setFollowing(ui->CheckBox_Follow->isChecked());
    m_liveChart->setAutoscale(ui->CheckBox_AutoscaleY->isChecked());
    ComboBox_ViewChange(ui->ComboBox_View->currentIndex());

    setupGeometryRules();
    // The controls stand where the design puts them and only move or grow from there: smaller,
    // they would overlap and cut their texts.
    setMinimumSize(DesignWidth, DesignHeight);
    setupConnections();
    // The Nights view of many CSV files, beside "Display curve" and, unlike it, always there.
    auto* nights = new QPushButton(tr("Nights..."), ui->GroupBox_Conversion_Client);
    nights->setObjectName(QStringLiteral("Button_Nights"));
    nights->setGeometry(128, 100, 94, 25);
    nights->setStyleSheet(ui->Button_Visualiser->styleSheet());
    connect(nights, &QPushButton::clicked, this, [this] {
        if (m_visu)
            m_visu->openNightsWindow();
    });
    setupArchiveImport();
    resize(DesignWidth, DesignHeight);
    move(382, 141);
    FormCreate();
}

TForm_Base::~TForm_Base()
{
    // Closed while the window's controls still exist: the recording reports it on them (and
    // is imported into the archive, which is waited for).
    m_recording->stop();
    if (m_importThread) {
        m_importThread->wait();
        delete m_importThread;
    }
}

std::int32_t TForm_Base::memoryRecordCount() const
{
    return m_session->recordCount();
}

QCPCurve* TForm_Base::lightSeries() const
{
    return m_liveChart->curve();
}

void TForm_Base::setupConnections()
{
    // Connection strip
    ui->Image_Connexion->installEventFilter(this);
    ui->Label_Identity->installEventFilter(this);
    // The sequence frame carries two digits of the year: only 2000 to 2099 can be written.
    ui->ZV_JourDesMesures->setDateRange(QDate(2000, 1, 1), QDate(2099, 12, 31));
    connect(
        ui->SpeedButton_Valid4, &QToolButton::clicked, this, &TForm_Base::SpeedButton_Valid4Click);
    connect(ui->UpDown1, &QSpinBox::valueChanged, this,
        [this](int position) { ui->MaskEdit1->setText(QString::number(position)); });
    // The arrows step from the number typed, not from where they were last left.
    connect(ui->MaskEdit1, &QLineEdit::textEdited, this, [this](const QString& typed) {
        bool ok = false;
        const int number = typed.trimmed().toInt(&ok);
        if (ok) {
            const QSignalBlocker quiet(ui->UpDown1);
            ui->UpDown1->setValue(number);
        }
    });
    ui->MaskEdit1->installEventFilter(this); // Escape, and digits typed into an empty field
    // The session's reports
    connect(m_session, &PhotometerSession::stateChanged, this, &TForm_Base::sessionStateChanged);
    connect(m_session, &PhotometerSession::connectionAccepted, this,
        [this] { showConnectionMessage(tr("Device connected !"), palette::Green); });
    connect(m_session, &PhotometerSession::identified, this, [this](const QString& identity) {
        m_identified = true;
        // Brought back after an unplug: the chart and the labels keep what they had.
        const bool reconnecting = m_reconnector->isReconnecting();
        ResetSessionDisplay(!reconnecting);
        ui->Image_Connexion->setPixmap(ui->Image_USBClose->pixmap());
        ui->Image_Connexion->setToolTip(tr("Disconnect (ends the program)"));
        setIdentityBackground(palette::Green);
        ui->Label_Identity->setText(identity);
        showStationZone(identity);
    });
    if (m_visu) {
        // A profile edited in the visualisation window applies to the live chart at once.
        connect(m_visu, &TForm_Visu::stationsChanged, this, [this] {
            if (m_identified)
                showStationZone(m_session->identity());
        });
    }
    connect(m_session, &PhotometerSession::parametersRead, this, &TForm_Base::showParameters);
    connect(m_session, &PhotometerSession::sample, this, &TForm_Base::TraiterMonitoring);
    connect(m_session, &PhotometerSession::downloadProgress, this, &TForm_Base::downloadProgress);
    connect(m_session, &PhotometerSession::downloadFinished, this, &TForm_Base::downloadFinished);
    connect(m_session, &PhotometerSession::eraseAcknowledged, this, &TForm_Base::eraseAcknowledged);
    connect(m_session, &PhotometerSession::lost, this, &TForm_Base::portLost);
    connect(m_session, &PhotometerSession::failed, this, &TForm_Base::sessionFailed);
    // Ctrl+Q closes the window the usual way, so an open port still gets its quit request.
    // Platforms whose key scheme has no quit key (Windows, offscreen) get Ctrl+Q too.
    auto* quitAction = new QAction(tr("Quit"), this);
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quitKeys.isEmpty())
        quitKeys << QKeySequence(Qt::CTRL | Qt::Key_Q);
    quitAction->setShortcuts(quitKeys);
    addAction(quitAction);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);

    // Acquisition
    connect(ui->Button_StartStop, &QPushButton::clicked, this, &TForm_Base::Button_StartStopClick);
    // START/STOP from the keyboard, on whatever tab: F5, as the button would take a click.
    auto* startStop = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(startStop, &QShortcut::activated, this, [this] {
        if (ui->Button_StartStop->isEnabled())
            ui->Button_StartStop->click();
    });
    ui->Button_StartStop->setToolTip(tr("Start or stop the live values (F5)"));
    connect(
        ui->Button_ClearGraph, &QPushButton::clicked, this, &TForm_Base::Button_ClearGraphClick);
    connect(ui->CheckBox_Record, &QCheckBox::toggled, this, &TForm_Base::CheckBox_RecordClick);
    // The chart's toggles, both ways: the operator's wheel or drag turns them off on the chart.
    connect(ui->CheckBox_Follow, &QCheckBox::toggled, m_liveChart, &LiveChart::setFollowing);
    connect(m_liveChart, &LiveChart::followingChanged, this, [this](bool on) {
        const QSignalBlocker quiet(ui->CheckBox_Follow);
        ui->CheckBox_Follow->setChecked(on);
    });
    connect(ui->CheckBox_AutoscaleY, &QCheckBox::toggled, m_liveChart, &LiveChart::setAutoscale);
    connect(m_liveChart, &LiveChart::autoscaleChanged, this, [this](bool on) {
        const QSignalBlocker quiet(ui->CheckBox_AutoscaleY);
        ui->CheckBox_AutoscaleY->setChecked(on);
    });
    connect(
        ui->ComboBox_View, &QComboBox::currentIndexChanged, this, &TForm_Base::ComboBox_ViewChange);
    connect(m_liveChart, &LiveChart::readout, ui->Label_Readout, &QLabel::setText);
    connect(m_recording, &LiveRecording::started, this, [this](const QString& path) {
        showRecordingMessage(
            tr("Recording to %1").arg(QFileInfo(path).fileName()), palette::Navy, path);
    });
    connect(m_recording, &LiveRecording::stopped, this, [this](const QString& path, quint64 n) {
        // Short enough for the room beside the box, the file's name whole.
        showRecordingMessage(tr("%1 in %2")
                                 .arg(QString::fromStdString(countText(n, "sample", "samples")),
                                     QFileInfo(path).fileName()),
            palette::Navy, path);
        if (n > 0 && m_importBox->isChecked())
            importIntoArchive(path, true);
    });
    // Monitoring goes on; only the recording has stopped.
    connect(m_recording, &LiveRecording::failed, this, [this](const QString& message) {
        showRecordingMessage(tr("Recording stopped: %1").arg(message), palette::Red, message);
    });
    connect(
        m_reconnector, &Reconnector::reconnected, this, [this](bool resumed, const QDateTime& at) {
            const QString time = at.toString(QStringLiteral("HH:mm:ss"));
            showConnectionMessage(resumed ? tr("Reconnected, monitoring resumed at %1").arg(time)
                                          : tr("Reconnected at %1").arg(time),
                palette::Green);
        });
    // A new monitoring run (START, or a stream resumed after a reconnection) is not joined to the
    // previous one on the chart.
    connect(m_session, &PhotometerSession::stateChanged, this, [this](SessionState state) {
        if (state == SessionState::Monitoring)
            m_liveChart->breakLine();
    });

    // Measuring sequence: a change, and the end of an edit (Enter or leaving the field)
    connect(
        ui->ZV_JourDesMesures, &QDateEdit::dateChanged, this, &TForm_Base::ZV_JourDesMesuresChange);
    connect(ui->ZV_JourDesMesures, &QDateEdit::editingFinished, this,
        &TForm_Base::ZV_JourDesMesuresChange);
    connect(ui->ZV_DebutMesures, &QTimeEdit::timeChanged, this,
        &TForm_Base::ZV_DebutMesuresCheckBoxChange);
    connect(ui->ZV_DebutMesures, &QTimeEdit::editingFinished, this,
        &TForm_Base::ZV_DebutMesuresCheckBoxChange);
    connect(ui->ZV_DureeMesures, &QTimeEdit::timeChanged, this, &TForm_Base::ZV_DureeMesuresChange);
    connect(
        ui->ZV_DureeMesures, &QTimeEdit::editingFinished, this, &TForm_Base::ZV_DureeMesuresChange);
    connect(ui->SpeedButton_Valid2, &QToolButton::clicked, this, &TForm_Base::EcrireConfiguration);
    connect(ui->SpeedButton_Valid3, &QToolButton::clicked, this, &TForm_Base::EcrireConfiguration);

    // Reading results
    connect(ui->Button_FichierTransfertMemoire, &QPushButton::clicked, this,
        &TForm_Base::Button_FichierTransfertMemoireClick);
    connect(ui->Button_TransfertMemoire, &QPushButton::clicked, this,
        &TForm_Base::Button_TransfertMemoireClick);
    connect(ui->Button_EffacerMemoire, &QPushButton::clicked, this,
        &TForm_Base::Button_EffacerMemoireClick);
    connect(ui->Button_FichierConversion, &QPushButton::clicked, this,
        &TForm_Base::Button_FichierConversionClick);
    connect(
        ui->Button_Conversion, &QPushButton::clicked, this, &TForm_Base::Button_ConversionClick);
    connect(
        ui->Button_Visualiser, &QPushButton::clicked, this, &TForm_Base::Button_VisualiserClick);

    // Timers
    connect(Timer_FinTransfert, &QTimer::timeout, this, &TForm_Base::Timer_FinTransfertTimer);
    connect(Timer_Conversion, &QTimer::timeout, this, &TForm_Base::Timer_ConversionTimer);
}

// ---------------------------------------------------------------- geometry

void TForm_Base::setupGeometryRules()
{
    const auto anchor = [this](QWidget* widget, int rules) {
        m_anchored.push_back({ widget, widget->geometry(), rules });
    };
    // Containers before their contents: a centred control reads its container's new width.
    anchor(ui->Panel_Connexion, StretchWidth);
    anchor(ui->Label_ConnexionMessage, CentreHorizontally);
    anchor(ui->Label_IdentityTitle, MoveWithRight);
    anchor(ui->Label_Identity, MoveWithRight);
    anchor(ui->PageControl_Parametres, StretchWidth | StretchHeight);
    anchor(ui->GroupBox_Monitoring, StretchWidth | StretchHeight);
    anchor(ui->GroupBox_Monitoring_Client, StretchWidth | StretchHeight);
    anchor(ui->Chart, StretchWidth | StretchHeight);
    anchor(ui->GroupBox_StartDateTime, StretchWidth);
    anchor(ui->GroupBox_StartDateTime_Client, StretchWidth);
    anchor(ui->GroupBox_WindowsOfMeasurements, StretchWidth);
    anchor(ui->GroupBox_WindowsOfMeasurements_Client, StretchWidth);
    anchor(ui->Panel_About, StretchWidth | StretchHeight);
    anchor(ui->Image_About, CentreHorizontally);
    anchor(ui->Label_Version, CentreHorizontally);

    // Labels of fixed size keep it; the others grow with a longer text, as their captions
    // change while the program runs (time stamps, file names, progress texts).
    const QList<QLabel*> fixed { ui->Label_ConnexionMessage, ui->Label_RecordFile,
        ui->Label_IdentityTitle, ui->Label_Identity, ui->Label_NomFichierTransfertMemoire,
        ui->Label_NomFichierConversion, ui->Image_Connexion, ui->Image_USBOpen, ui->Image_USBClose,
        ui->Image_About };
    for (QLabel* label : findChildren<QLabel*>()) {
        if (fixed.contains(label))
            continue;
        m_autoSizeLabels.push_back({ label, label->geometry() });
        QWidget* container = label->parentWidget();
        container->removeEventFilter(this);
        container->installEventFilter(this);
    }
}

void TForm_Base::applyAnchors()
{
    const int dx = width() - DesignWidth;
    const int dy = height() - DesignHeight;
    for (const Anchored& a : m_anchored) {
        QRect r = a.start;
        if (a.rules & MoveWithRight)
            r.moveLeft(a.start.x() + dx);
        if (a.rules & StretchWidth)
            r.setWidth(std::max(0, a.start.width() + dx));
        if (a.rules & StretchHeight)
            r.setHeight(std::max(0, a.start.height() + dy));
        if (a.rules & CentreHorizontally) {
            // The width may have grown with the text (Label_Version); keep it.
            r.setWidth(a.widget->width());
            r.moveLeft(std::max(0, (a.widget->parentWidget()->width() - r.width()) / 2));
        }
        a.widget->setGeometry(r);
    }
}

void TForm_Base::fitAutoSizeLabels(QWidget* container)
{
    for (const AutoSizeLabel& entry : m_autoSizeLabels) {
        QLabel* label = entry.label;
        if (label->parentWidget() != container)
            continue;
        const int width = std::max(entry.start.width(), label->sizeHint().width());
        if (width == label->width())
            continue;
        int left = entry.start.x();
        if (label->alignment() & Qt::AlignRight) // grows to the left, its right edge stays
            left = std::max(0, entry.start.x() + entry.start.width() - width);
        else if (label->alignment() & Qt::AlignHCenter)
            left = std::max(0, (container->width() - width) / 2);
        label->setGeometry(left, label->y(), width, label->height());
    }
}

void TForm_Base::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    applyAnchors();
}

bool TForm_Base::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->MaskEdit1 && event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            closeIdentityEditor();
            return true;
        }
        // The mask leaves an empty field's cursor wherever it was: digits go in from the start.
        if (ui->MaskEdit1->text().isEmpty())
            ui->MaskEdit1->setCursorPosition(0);
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            if (watched == ui->Image_Connexion) {
                Image_ConnexionClick();
                return true;
            }
            if (watched == ui->Label_Identity) {
                Label_IdentityClick();
                return true;
            }
        }
    } else if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
        // A label's text changed (or its tab is shown): let the auto-sized labels grow.
        if (auto* container = qobject_cast<QWidget*>(watched))
            fitAutoSizeLabels(container);
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------- start-up and states

void TForm_Base::FormCreate()
{
    DataFolder = dataFolder();
    LastFolder = DataFolder;
    // Without the data folder the file dialogs just open elsewhere: report and go on.
    if (const std::string error = kyrane::DataFolder::ofUser().make(); !error.empty())
        Dialogs::instance().error(this,
            tr("Cannot create the data folder %1: %2")
                .arg(DataFolder, QString::fromLocal8Bit(error.c_str())));
    ui->PageControl_Parametres->setCurrentIndex(3);
    m_convertedCsv.clear();
    SerialPortList->UpdatePortList();
    DisableSessionControls();
}

void TForm_Base::DisableSessionControls()
{
    ui->Button_StartStop->setEnabled(false);
    ui->Button_ClearGraph->setEnabled(false);
    ui->ZV_JourDesMesures->setEnabled(false);
    ui->ZV_DebutMesures->setEnabled(false);
    ui->ZV_DureeMesures->setEnabled(false);
    ui->SpeedButton_Valid2->setVisible(false);
    ui->SpeedButton_Valid3->setVisible(false);
    ui->Button_FichierTransfertMemoire->setEnabled(false);
    ui->Button_TransfertMemoire->setEnabled(false);
    ui->Button_FichierConversion->setEnabled(true);
    ui->Button_Conversion->setEnabled(false);
    ui->Button_Visualiser->setEnabled(false);
    ui->Button_EffacerMemoire->setEnabled(false);
}

void TForm_Base::ResetSessionDisplay(bool clearChart)
{
    ui->Button_StartStop->setEnabled(true);
    ui->Button_ClearGraph->setEnabled(true);
    if (clearChart) {
        ui->Label_Datation->setText(QStringLiteral("dddd"));
        ui->Label_Datation->setToolTip(ui->Label_DateTitle->toolTip());
        ui->Label_DigitalValue->setText(QStringLiteral("xxxxxxxx"));
        m_newestSampleShown = true; // a frame of an earlier session does not come back
        m_liveChart->clear();
    }
    ui->ZV_JourDesMesures->setEnabled(true);
    ui->ZV_DebutMesures->setEnabled(true);
    ui->ZV_DureeMesures->setEnabled(true);
    ui->SpeedButton_Valid2->setVisible(true);
    ui->SpeedButton_Valid3->setVisible(true);
    ui->Button_FichierTransfertMemoire->setEnabled(true);
    ui->Button_TransfertMemoire->setEnabled(false);
    ui->Label_NomFichierTransfertMemoire->setText(QStringLiteral("No file name"));
    ui->Label_Transfert->setText(QStringLiteral("No current downloading"));
    m_downloadCompletedShown = false;
    ui->Label_RemainingTime->setText(QStringLiteral("--:--:--"));
    ui->ColorProgress_Transfert->setValue(0);
    ui->Button_FichierConversion->setEnabled(true);
    ui->Button_Conversion->setEnabled(false);
    ui->Button_Visualiser->setEnabled(false);
    ui->Label_NomFichierConversion->setText(QStringLiteral("No file name"));
    ui->Label_ResteConversion->setText(QStringLiteral("No conversion in progress"));
    ui->Button_EffacerMemoire->setEnabled(true);
    ui->ColorProgress_OccupationMemoire->setValue(0);
    ui->Label_ResteEnregistrementMemoire->setText(
        QStringLiteral("Estimated remaining recording time"));
    ui->Label_NombreEnregistrementsMemoire->setText(QStringLiteral("---"));
    updateControls();
}

void TForm_Base::FormClose()
{
    m_session->quit(); // "$Q%" when the port is open; a running download is abandoned
}

bool TForm_Base::confirmLeavingDownload()
{
    const SessionError running = m_session->refusal(SessionOperation::Download);
    if (running != SessionError::DownloadRunning)
        return true;
    return Dialogs::instance().question(this, tr("Download in progress"),
        tr("A download is running: stop it? The file will not be written."));
}

void TForm_Base::saveSettings(QSettings& settings) const
{
    settings.beginGroup(QStringLiteral("main"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("lastFolder"), LastFolder);
    settings.setValue(QStringLiteral("record"), ui->CheckBox_Record->isChecked());
    settings.setValue(QStringLiteral("follow"), ui->CheckBox_Follow->isChecked());
    settings.setValue(QStringLiteral("autoscaleY"), ui->CheckBox_AutoscaleY->isChecked());
    settings.setValue(QStringLiteral("view"), ui->ComboBox_View->currentIndex());
    settings.setValue(QStringLiteral("importArchive"), m_importBox->isChecked());
    if (!ArchiveUrl.isEmpty())
        settings.setValue(QStringLiteral("archive"), ArchiveUrl);
    settings.endGroup();
    if (m_visu) {
        settings.beginGroup(QStringLiteral("visualisation"));
        settings.setValue(QStringLiteral("geometry"), m_visu->saveGeometry());
        settings.endGroup();
        if (const TForm_Nights* nights = m_visu->nightsWindow())
            nights->saveSettings(settings);
    }
}

void TForm_Base::restoreSettings(const QSettings& settings)
{
    const auto value = [&](const char* key) {
        return settings.value(QStringLiteral("main/") + QLatin1String(key));
    };
    if (value("geometry").isValid())
        restoreGeometry(value("geometry").toByteArray());
    // A folder since removed is not offered again.
    const QString folder = value("lastFolder").toString();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        LastFolder = folder;
    // Through the boxes' own signals, so the recording and the chart take them as a click would.
    if (value("record").isValid())
        ui->CheckBox_Record->setChecked(value("record").toBool());
    if (value("follow").isValid())
        ui->CheckBox_Follow->setChecked(value("follow").toBool());
    if (value("autoscaleY").isValid())
        ui->CheckBox_AutoscaleY->setChecked(value("autoscaleY").toBool());
    const int view = value("view").toInt();
    if (value("view").isValid() && view >= 0 && view < ui->ComboBox_View->count())
        ui->ComboBox_View->setCurrentIndex(view);
    if (value("importArchive").isValid())
        m_importBox->setChecked(value("importArchive").toBool());
    ArchiveUrl = value("archive").toString();
    showArchiveTip();
    const QVariant visu = settings.value(QStringLiteral("visualisation/geometry"));
    if (m_visu && visu.isValid())
        m_visu->restoreGeometry(visu.toByteArray());
}

void TForm_Base::closeEvent(QCloseEvent* event)
{
    if (!confirmLeavingDownload()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    emit terminateRequested();
}

// ---------------------------------------------------------------- connection

bool TForm_Base::showConnectionMessage(const QString& text, const QColor& colour)
{
    m_connectionMessage = text;
    QLabel* label = ui->Label_ConnexionMessage;
    label->setVisible(true);
    label->setStyleSheet(
        QStringLiteral("font: bold 13px \"Arial\"; color: %1;").arg(colour.name(QColor::HexRgb)));
    // The label keeps its fixed width: a longer text is elided in its middle, so its end (a time,
    // a reason) still shows, and it is whole in the tooltip.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    font.setBold(true);
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideMiddle, label->width());
    label->setText(shown);
    label->setToolTip(shown == text ? QString() : text);
    return shown == text;
}

void TForm_Base::showConnectionFailure(const QString& caption, const QString& reason)
{
    const bool whole = showConnectionMessage(caption, palette::Red);
    QLabel* label = ui->Label_ConnexionMessage;
    if (!whole)
        label->setToolTip(
            caption.contains(reason) ? caption : caption + QLatin1Char('\n') + reason);
    else
        label->setToolTip(reason);
    setStatusTip(reason);
    if (caption.contains(reason))
        std::fprintf(stderr, "kyrane: %s\n", qUtf8Printable(caption));
    else
        std::fprintf(stderr, "kyrane: %s %s\n", qUtf8Printable(caption), qUtf8Printable(reason));
}

void TForm_Base::setIdentityBackground(const QColor& colour)
{
    ui->Label_Identity->setStyleSheet(
        QStringLiteral("font: bold 20px \"Sans\"; color: white; background-color: %1;")
            .arg(colour.name(QColor::HexRgb)));
}

void TForm_Base::Image_ConnexionClick()
{
    SerialPortList->setVisible(false);
    SerialPortList->DetectBluetooth = false;
    SerialPortList->DetectCPX = true;
    SerialPortList->DetectFTDI = true;
    SerialPortList->DetectNativePort = false;
    SerialPortList->UpdatePortList();
    if (m_reconnector->isWatching()) {
        // Giving up on a lost photometer: the recording ends here.
        m_reconnector->giveUp();
        m_recording->stop();
        showConnectionMessage(tr("Reconnection abandoned"), palette::Red);
        DisableSessionControls();
        return;
    }
    if (m_session->state() == SessionState::Disconnected)
        connectPhotometer();
    else if (m_session->isIdentified())
        disconnectPhotometer();
    // else: a connection attempt is under way and ends by itself (answer or time limit)
}

void TForm_Base::connectPhotometer()
{
    ui->Label_ConnexionMessage->setToolTip(QString());
    setStatusTip(QString());
    showConnectionMessage(tr("Connection in progress..."), palette::Purple);
    if (SerialPortList->count() == 0) {
        showConnectionFailure(
            tr("Device not found."), tr("No CP210x or FTDI serial adapter is plugged in."));
        return;
    }
    PortName = SerialPortList->itemText(0);
    m_identified = false;
    m_remainingKnown = false;
    // An open failure comes back through sessionFailed.
    m_session->connectTo(PortName);
}

void TForm_Base::disconnectPhotometer()
{
    if (!confirmLeavingDownload())
        return;
    showConnectionMessage(tr("Unconnect in progress..."), palette::Purple);
    m_session->quit();
    ui->Image_Connexion->setPixmap(ui->Image_USBOpen->pixmap());
    ui->Image_Connexion->setToolTip(tr("Connect to the photometer"));
    setIdentityBackground(palette::Silver);
    ui->Label_ConnexionMessage->setText(QString());
    ui->Label_ConnexionMessage->setVisible(false);
    m_connectionMessage.clear();
    m_identified = false;
    m_remainingKnown = false;
    DisableSessionControls();
    emit terminateRequested();
}

void TForm_Base::portLost(const QString& reason)
{
    showConnectionFailure(lostCaption(reason), reason);
    m_identified = false;
    m_remainingKnown = false;
    ui->Image_Connexion->setPixmap(ui->Image_USBOpen->pixmap());
    ui->Image_Connexion->setToolTip(tr("Connect to the photometer"));
    setIdentityBackground(palette::Silver);
    ui->Button_StartStop->setText(QStringLiteral("START"));
    DisableSessionControls();
    // The reconnector is watching for the port to come back (it was told of the loss first).
    if (m_reconnector->isWatching()) {
        showConnectionFailure(tr("Connection lost, waiting for the photometer"),
            tr("%1. Waiting for the photometer to come back; click the plug picture to give up.")
                .arg(reason));
        ui->Image_Connexion->setToolTip(tr("Give up waiting for the photometer"));
    }
}

QString TForm_Base::findPort()
{
    SerialPortList->UpdatePortList();
    if (SerialPortList->count() == 0)
        return {};
    const QString port = SerialPortList->itemText(0);
    // A port named by hand (KYRANE_EXTRA_PORTS) is listed whether or not it is there.
    return QFileInfo::exists(port) ? port : QString();
}

void TForm_Base::ComboBox_ViewChange(int index)
{
    // Last minute, last 10 minutes, last 60 minutes, all (hundredths of a second; 0: all).
    static constexpr double Spans[] = { 6000, 60000, 360000, 0 };
    m_liveChart->setViewSpan(index >= 0 && index < 4 ? Spans[index] : 0);
}

void TForm_Base::CheckBox_RecordClick(bool checked)
{
    m_recording->setEnabled(checked);
    if (!checked)
        showRecordingMessage(tr("Not recording"), palette::Navy, QString());
}

void TForm_Base::showRecordingMessage(const QString& text, const QColor& colour, const QString& tip)
{
    ui->Label_RecordFile->setStyleSheet(
        QStringLiteral("font: 11px \"Arial\"; color: %1;").arg(colour.name(QColor::HexRgb)));
    // Fixed beside the box, up to the START button: a longer text is elided in its middle.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    const QString shown =
        QFontMetrics(font).elidedText(text, Qt::ElideMiddle, ui->Label_RecordFile->width());
    ui->Label_RecordFile->setText(shown);
    ui->Label_RecordFile->setToolTip(shown == text ? tip : text + QLatin1Char('\n') + tip);
}

void TForm_Base::sessionFailed(SessionError error, const QString& detail)
{
    switch (error) {
    case SessionError::OpenFailed:
        showConnectionFailure(tr("Connection error."), detail);
        return;
    case SessionError::BadIdentityReply:
        // The attempt ended with the port closed: a new click tries afresh.
        showConnectionFailure(describe(error), detail);
        DisableSessionControls();
        return;
    case SessionError::EraseRefused:
    case SessionError::EraseIncomplete:
        // The operator believes the memory empty: this must not pass unseen in a label.
        showConnectionFailure(describe(error), detail);
        Dialogs::instance().error(this, describe(error, detail));
        return;
    case SessionError::NoAnswer:
        if (!m_identified) {
            // The port is closed again: a new click tries afresh.
            showConnectionFailure(tr("No answer from the photometer"),
                tr("Nothing readable came back within %1 s.")
                    .arg(PhotometerSession::AnswerTimeoutMs / 1000));
            DisableSessionControls();
            return;
        }
        showConnectionFailure(describe(error), detail);
        return;
    case SessionError::BadParameters:
        return; // shown by showParameters, which keeps the steps read
    default:
        showConnectionFailure(describe(error), detail.isEmpty() ? describe(error) : detail);
        return;
    }
}

void TForm_Base::sessionStateChanged(SessionState state)
{
    if (state == SessionState::Disconnected && !m_identified)
        DisableSessionControls();
    updateControls();
    ui->Button_StartStop->setText(
        state == SessionState::Monitoring ? QStringLiteral("STOP") : QStringLiteral("START"));
}

void TForm_Base::updateFileControls()
{
    // A name changed while a download runs would show one file while the data goes to the
    // other; a conversion would read or write beside it. One at a time, names fixed meanwhile.
    const SessionState state = m_session->state();
    const bool downloading =
        state == SessionState::DownloadCount || state == SessionState::Downloading;
    const bool busy = downloading || converting();
    ui->Button_FichierTransfertMemoire->setEnabled(m_identified && !busy);
    ui->Button_FichierConversion->setEnabled(!busy);
    ui->Button_Conversion->setEnabled(!RawFileName.isEmpty() && !busy);
}

void TForm_Base::updateControls()
{
    updateFileControls();
    if (!m_identified)
        return;
    const auto accepted = [this](SessionOperation op) {
        return m_session->refusal(op) == SessionError::None;
    };
    const bool monitoring = m_session->state() == SessionState::Monitoring;
    ui->Button_StartStop->setEnabled(monitoring ? accepted(SessionOperation::StopMonitoring)
                                                : accepted(SessionOperation::StartMonitoring));
    ui->Button_TransfertMemoire->setEnabled(
        !DownloadFileName.isEmpty() && !converting() && accepted(SessionOperation::Download));
    ui->Button_EffacerMemoire->setEnabled(accepted(SessionOperation::Erase));
    const bool sequence = accepted(SessionOperation::WriteSequence);
    ui->SpeedButton_Valid2->setEnabled(sequence);
    ui->SpeedButton_Valid3->setEnabled(sequence);
    ui->SpeedButton_Valid4->setEnabled(accepted(SessionOperation::WriteIdentity));
    // Why a disabled button is disabled.
    const SessionError busy = m_session->refusal(SessionOperation::Erase);
    const QString why = busy == SessionError::None ? QString() : describe(busy);
    ui->Button_EffacerMemoire->setToolTip(why);
    ui->Button_TransfertMemoire->setToolTip(DownloadFileName.isEmpty()
            ? QString()
            : describe(m_session->refusal(SessionOperation::Download)));
}

void TForm_Base::Label_IdentityClick()
{
    ui->MaskEdit1->setVisible(true);
    ui->UpDown1->setVisible(true);
    ui->SpeedButton_Valid4->setVisible(true);
    ui->MaskEdit1->setFocus();
    if (ui->MaskEdit1->text().isEmpty())
        ui->MaskEdit1->setCursorPosition(0);
}

void TForm_Base::closeIdentityEditor()
{
    ui->MaskEdit1->setVisible(false);
    ui->UpDown1->setVisible(false);
    ui->SpeedButton_Valid4->setVisible(false);
}

void TForm_Base::SpeedButton_Valid4Click()
{
    const SessionError why = m_session->writeIdentity(ui->MaskEdit1->text());
    if (why == SessionError::BadIdentity)
        return; // nothing typed: nothing is sent and the editor stays open
    if (why != SessionError::None) {
        // Nothing was sent: the label keeps the photometer's number and the operator is told.
        Dialogs::instance().error(this, describe(why));
        return;
    }
    closeIdentityEditor();
    ui->Label_Identity->setText(m_session->identity());
    showStationZone(m_session->identity());
}

void TForm_Base::showStationZone(const QString& identity)
{
    // The photometer's clock runs in UTC; its station's profile, as the visualisation window
    // reads it, tells the site's zone for the live chart's axis (UTC without a profile).
    QTimeZone zone = QTimeZone::utc();
    if (m_visu) {
        const Station station = m_visu->stations().stationFor(identity.toStdString());
        zone = QTimeZone(QByteArray::fromStdString(station.timeZone));
    }
    m_liveChart->setTimeZone(zone);
}

// ---------------------------------------------------------------- monitoring

void TForm_Base::Button_StartStopClick()
{
    // The session's state says whether monitoring runs, not the caption.
    const SessionError why = m_session->state() == SessionState::Monitoring
        ? m_session->stopMonitoring()
        : m_session->startMonitoring();
    if (why != SessionError::None)
        showConnectionMessage(describe(why), palette::Red);
}

void TForm_Base::Button_ClearGraphClick()
{
    m_liveChart->clear();
}

void TForm_Base::TraiterMonitoring(const MonitoringSample& sample)
{
    // The labels follow at the chart's redraw: set for every frame, each text change repainted
    // the panel and laid out its labels again, thousands of times a second.
    m_newestSample = sample;
    m_newestSampleShown = false;
    m_liveChart->append(sample.timeStamp, sample.value);
}

void TForm_Base::showNewestSample()
{
    if (m_newestSampleShown)
        return;
    m_newestSampleShown = true;
    // The photometer's clock as a time of day (UTC); the raw stamp stays a hover away.
    ui->Label_Datation->setText(QString::fromStdString(stampClockText(m_newestSample.timeStamp)));
    ui->Label_Datation->setToolTip(
        tr("Time stamp %1 (hundredths of a second of the photometer's day)")
            .arg(m_newestSample.timeStamp));
    ui->Label_DigitalValue->setText(QString::number(m_newestSample.value));
}

} // namespace kyrane
