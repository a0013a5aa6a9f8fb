// Photometer memory: download into a raw data file, erase, and conversion of a raw data file to
// CSV for the visualisation window.

#include "Unit_main.h"
#include "conversion.h"
#include "dialogs.h"
#include "palette.h"
#include "protocol.h"
#include "sequence.h"
#include "text.h"
#include "ui_Unit_main.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <exception>
#include <string_view>

namespace kyrane {

namespace {

/// Puts the hourglass up for the life of the guard, whatever way the scope is left.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

std::string_view bytesOf(const QByteArray& data)
{
    return { data.constData(), static_cast<std::size_t>(data.size()) };
}

// Text colour of a status label (the labels take their design colours from a style sheet).
void setTextColour(QLabel* label, const QColor& colour)
{
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
}

} // namespace

/// "File name": chooses the raw data file the next download is written to.
void TForm_Base::Button_FichierTransfertMemoireClick()
{
    const QString name = Dialogs::instance().saveFileName(
        this, LastFolder, QStringLiteral("Fichiers données (*.dat)"), QStringLiteral("dat"));
    if (name.isEmpty())
        return;
    LastFolder = QFileInfo(name).absolutePath();
    DownloadFileName = name;
    ui->Label_NomFichierTransfertMemoire->setText(name);
    updateControls();
}

/// "Download": the session stops monitoring if it runs, reads the record count afresh and
/// takes the memory packet after packet; the file is written only when every byte is in.
void TForm_Base::Button_TransfertMemoireClick()
{
    const SessionError why = m_session->download(DownloadFileName);
    if (why != SessionError::None) {
        ui->Label_Transfert->setText(describe(why));
        m_downloadCompletedShown = false;
        setTextColour(ui->Label_Transfert, palette::Red);
        return;
    }
    Timer_FinTransfert->stop();
    ui->Label_Transfert->setText(QStringLiteral("Downloading..."));
    m_downloadCompletedShown = false;
    setTextColour(ui->Label_Transfert, palette::Green);
    QProgressBar* bar = ui->ColorProgress_Transfert;
    bar->setMaximum(1); // until the record count is known
    bar->setValue(0);
    bar->setVisible(true);
}

void TForm_Base::downloadProgress(qint64 received, qint64 expected, int packets)
{
    Q_UNUSED(received);
    QProgressBar* bar = ui->ColorProgress_Transfert;
    // In packets of 100 records; a maximum of 0 would turn the bar into a busy bar.
    const auto packetBytes = static_cast<qint64>(DownloadImage::PacketBytes);
    const int target =
        static_cast<int>(std::max<qint64>(1, (expected + packetBytes - 1) / packetBytes));
    if (bar->maximum() != target)
        bar->setMaximum(target);
    bar->setValue(std::clamp(packets, 0, target));
}

void TForm_Base::downloadFinished(const DownloadResult& result)
{
    ui->ColorProgress_Transfert->setVisible(false);
    if (result.ok()) {
        ui->Label_Transfert->setText(QStringLiteral("Download completed !"));
        m_downloadCompletedShown = true;
        setTextColour(ui->Label_Transfert, palette::Green);
        // The idle texts come back two seconds later.
        Timer_FinTransfert->start();
        return;
    }
    ui->Label_Transfert->setText(result.message);
    m_downloadCompletedShown = false;
    setTextColour(ui->Label_Transfert, palette::Red);
    if (result.error == SessionError::FileWrite) {
        Dialogs::instance().error(this,
            QStringLiteral("The memory could not be written to \"%1\": %2")
                .arg(result.fileName, result.message.section(QStringLiteral(": "), 1)));
    }
}

/// Two seconds after a completed download: returns the group to idle.
void TForm_Base::Timer_FinTransfertTimer()
{
    Timer_FinTransfert->stop();
    if (m_downloadCompletedShown)
        ui->Label_Transfert->setText(QStringLiteral("No download in progress"));
    m_downloadCompletedShown = false;
    // A second download needs a new file name.
    DownloadFileName.clear();
    ui->Button_TransfertMemoire->setEnabled(false);
}

/// "Erase memory": after the operator's confirmation, empties the photometer memory.
void TForm_Base::Button_EffacerMemoireClick()
{
    const SessionError refused = m_session->refusal(SessionOperation::Erase);
    if (refused != SessionError::None) {
        showConnectionMessage(describe(refused), palette::Red);
        return;
    }
    const std::int32_t records = m_session->recordCount();
    const QString downloaded = m_session->downloadedSinceErase()
        ? QStringLiteral("They were downloaded in this session.")
        : QStringLiteral("They were NOT downloaded in this session.");
    const QString text = records > 0
        ? QStringLiteral("Validate memory deletion: %1 records will be lost. %2")
              .arg(QLocale(QLocale::English).toString(records), downloaded)
        : QStringLiteral("Validate memory deletion");
    if (!Dialogs::instance().question(this, QStringLiteral("Data erasing"), text))
        return;
    m_session->erase();
}

/// "#OK": the memory is empty; the session reads the parameters again for the figures.
void TForm_Base::eraseAcknowledged()
{
    ui->ColorProgress_OccupationMemoire->setValue(0);
}

/// "Raw data file": chooses the raw data file to convert.
void TForm_Base::Button_FichierConversionClick()
{
    const QString name = Dialogs::instance().openFileName(
        this, LastFolder, QStringLiteral("Data Photomètre (*.dat)"));
    if (name.isEmpty())
        return;
    LastFolder = QFileInfo(name).absolutePath();
    // Only checked here: the conversion opens the file itself, so nothing stays open meanwhile.
    // Opening a FIFO would wait for a writer and a device such as /dev/zero never ends: only a
    // regular file is taken, which stat() tells without opening it.
    const QFileInfo info(name);
    QFile file(name);
    QString why;
    if (!info.exists())
        why = QStringLiteral("No such file or directory");
    else if (!info.isFile())
        why = QStringLiteral("not a regular file");
    else if (!file.open(QIODevice::ReadOnly))
        why = file.errorString();
    if (!why.isEmpty()) {
        Dialogs::instance().error(
            this, QStringLiteral("Cannot open the raw data file \"%1\": %2").arg(name, why));
        return;
    }
    file.close();
    RawFileName = name;
    ui->Label_NomFichierConversion->setText(name);
    ui->Label_ResteConversion->setText(QStringLiteral("No conversion in progress"));
    updateFileControls();
}

bool TForm_Base::converting() const
{
    return Timer_Conversion->isActive() || Converting;
}

bool TForm_Base::downloadGroupResetPending() const
{
    return Timer_FinTransfert->isActive();
}

/// "Conversion": the conversion runs on the next tick of Timer_Conversion.
void TForm_Base::Button_ConversionClick()
{
    ui->Label_ResteConversion->setText(QStringLiteral("Conversion in progress..."));
    Timer_Conversion->start();
    updateControls();
}

/// Converts the chosen raw data file into its CSV file in one go. An existing CSV file is
/// replaced only when the operator agrees (two raw files can share one CSV name).
void TForm_Base::Timer_ConversionTimer()
{
    Timer_Conversion->stop();
    Converting = true;
    const QString raw = RawFileName;
    QString written; // what the group says at the end
    QStringList messages;
    bool usable = false; // the CSV holds every complete record of the raw file
    if (!raw.isEmpty()) {
        const QByteArray rawPath = QFile::encodeName(raw);
        const std::string csvPath = csvPathFor(bytesOf(rawPath));
        const QString csv = QFile::decodeName(QByteArray::fromStdString(csvPath));
        const QFileInfo existingCsv(csv);
        ExistingCsv existing = ExistingCsv::Keep;
        bool go = true;
        if (existingCsv.exists() || existingCsv.isSymLink()) {
            existing = ExistingCsv::Replace;
            go = Dialogs::instance().question(this, QStringLiteral("Data conversion"),
                QStringLiteral("\"%1\" exists already. Replace it?").arg(csv));
        }

        ConversionResult result;
        if (go) {
            const WaitCursor hourglass;
            try {
                result = convertRawFile(rawPath.toStdString(), csvPath, existing);
            } catch (const std::exception& e) {
                result.error = e.what();
            }
        }
        if (!go) {
            // Refused by the operator: nothing was written, and nothing needs saying.
        } else if (result.ok()) {
            usable = true;
        } else if (result.cutShort) {
            usable = true;
            messages << QStringLiteral("Read past end of file: the last record of \"%1\" is cut "
                                       "short; every complete record before it is in \"%2\".")
                            .arg(raw, csv);
        } else {
            messages << QFile::decodeName(QByteArray::fromStdString(result.error));
        }
        if (go && result.noSequenceHeader())
            messages << QStringLiteral("\"%1\": %2 Its %3 measures were written to \"%4\".")
                            .arg(raw, QString::fromLatin1(NoSequenceHeaderWarning))
                            .arg(result.measures)
                            .arg(csv);
        // Only a written CSV is the one "Display curve" shows, under its whole path: a refused
        // or failed conversion leaves the previous one.
        if (usable)
            m_convertedCsv = csv;
        if (usable)
            written = QStringLiteral("%1 written to %2")
                          .arg(QString::fromStdString(result.sequences > 0
                                       ? countText(result.sequences, "sequence", "sequences")
                                       : countText(result.measures, "measure", "measures")),
                              QFileInfo(csv).fileName());
    }

    // The group is ready for another file, whatever happened; a second click cannot convert
    // a file that is no longer chosen.
    ui->Label_NomFichierConversion->setText(QStringLiteral("No file name"));
    ui->Label_ResteConversion->setText(
        written.isEmpty() ? QStringLiteral("No conversion in progress") : written);
    RawFileName.clear();
    Converting = false;
    updateControls();
    if (usable) {
        ui->Button_Visualiser->setEnabled(true);
        if (m_importBox->isChecked())
            importIntoArchive(m_convertedCsv, false);
    }
    if (!messages.isEmpty())
        Dialogs::instance().error(this, messages.join(QLatin1Char('\n')));
}

/// "Display curve": brings the visualisation window up and loads the latest CSV file.
void TForm_Base::Button_VisualiserClick()
{
    TForm_Visu* window = visu();
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
    if (!m_convertedCsv.isEmpty())
        window->openCsv(m_convertedCsv);
}

} // namespace kyrane
