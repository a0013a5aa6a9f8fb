// The main window's side of the archive: each CSV the window writes (a conversion, a live
// recording when it ends) imported on a worker thread, the outcome told beside the file.

#include "Unit_main.h"

#include "archiveimport.h"
#include "archivestore.h"
#include "nightswindow.h"
#include "stations.h"
#include "text.h"
#include "ui_Unit_main.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QThread>

namespace kyrane {

namespace {

const QColor Navy(0x00, 0x00, 0x80);
const QColor Failure(0xC0, 0x00, 0x00);

// What an import did, in a line: "496 readings archived", or why not (the CSV stays).
struct ImportOutcome {
    bool ok = false;
    QString text;
};

ImportOutcome importOne(const std::string& url, const std::string& csv, const QString& name)
{
    StationBook book;
    // A station file that cannot be read is no reason to leave the readings out: the archive
    // then keeps the header's position alone.
    readNamedOrDefaultStations({}, book);
    ArchiveStore store;
    ArchiveResult opened = store.open(url);
    if (!opened.ok())
        return { false,
            QObject::tr("Not archived (%1 is kept): %2")
                .arg(name, QString::fromLocal8Bit(opened.error)) };
    const ImportSummary summary = importCsvFiles(store, { csv }, book);
    if (!summary.ok())
        return { false,
            QObject::tr("Not archived (%1 is kept): %2")
                .arg(name, QString::fromLocal8Bit(summary.error)) };
    if (!summary.problems.empty() && summary.sequences == 0)
        return { false,
            QObject::tr("Not archived (%1 is kept): %2")
                .arg(name, QString::fromLocal8Bit(summary.problems.front().error)) };
    QString text = summary.added > 0
        ? QObject::tr("Archived: %1 added")
              .arg(QString::fromStdString(countText(summary.added, "reading", "readings")))
        : QObject::tr("Archived already: nothing new");
    if (summary.added > 0 && summary.duplicates() > 0)
        text += QObject::tr(", %1 there already").arg(summary.duplicates());
    if (!summary.problems.empty())
        text += QObject::tr("; %1 left out: %2")
                    .arg(QString::fromStdString(
                             countText(summary.problems.size(), "sequence", "sequences")),
                        QString::fromLocal8Bit(summary.problems.front().error));
    return { summary.problems.empty(), text };
}

} // namespace

void TForm_Base::setupArchiveImport()
{
    // Beside "Nights...": on by default, remembered with the other settings.
    m_importBox = new QCheckBox(tr("Import into the archive"), ui->GroupBox_Conversion_Client);
    m_importBox->setObjectName(QStringLiteral("CheckBox_ImportArchive"));
    m_importBox->setGeometry(240, 103, 220, 20);
    m_importBox->setStyleSheet(QStringLiteral("font: 11px \"Arial\";"));
    m_importBox->setChecked(true);
    showArchiveTip();
    m_archiveLabel = new QLabel(ui->GroupBox_Conversion_Client);
    m_archiveLabel->setObjectName(QStringLiteral("Label_Archive"));
    m_archiveLabel->setGeometry(128, 82, 517, 14); // under the conversion's own outcome
    m_archiveLabel->setStyleSheet(QStringLiteral("font: 11px \"Arial\";"));
}

void TForm_Base::showArchiveTip()
{
    const QString url = ArchiveUrl.isEmpty() ? QStringLiteral("sqlite:") +
            QFile::decodeName(QByteArray::fromStdString(defaultArchivePath()))
                                             : ArchiveUrl;
    m_importBox->setToolTip(tr("Each converted file and each live recording, when it ends, goes "
                               "into the archive (%1); the CSV file stays as it is")
                                .arg(urlWithoutPassword(url)));
}

QString TForm_Base::archiveMessage() const
{
    return m_archiveMessage;
}

void TForm_Base::importIntoArchive(const QString& csv, bool live)
{
    m_importQueue.push_back({ csv, live });
    if (!m_importRunning)
        startNextImport();
}

void TForm_Base::startNextImport()
{
    if (m_importQueue.empty())
        return;
    const ImportJob job = m_importQueue.front();
    m_importQueue.pop_front();
    m_importRunning = true;
    const QString name = QFileInfo(job.csv).fileName();
    if (!job.live) {
        m_archiveLabel->setStyleSheet(
            QStringLiteral("font: 11px \"Arial\"; color: %1;").arg(Navy.name()));
        m_archiveLabel->setText(tr("Importing %1 into the archive...").arg(name));
    }
    auto outcome = std::make_shared<ImportOutcome>();
    const std::string url = ArchiveUrl.toStdString();
    const std::string path = QFile::encodeName(job.csv).toStdString();
    // The archive's connection is made, used and closed on the worker: the window's thread
    // never waits for the disk or the server.
    m_importThread =
        QThread::create([outcome, url, path, name] { *outcome = importOne(url, path, name); });
    connect(m_importThread, &QThread::finished, this, [this, outcome, job, name] {
        m_importThread->deleteLater();
        m_importThread = nullptr;
        m_importRunning = false;
        m_archiveMessage = outcome->text;
        const QColor colour = outcome->ok ? Navy : Failure;
        if (job.live) {
            // The file's name stays in view; what the archive did is in the tooltip.
            showRecordingMessage(outcome->ok ? tr("%1 archived").arg(name) : outcome->text, colour,
                outcome->text + QLatin1Char('\n') + job.csv);
        } else {
            m_archiveLabel->setStyleSheet(
                QStringLiteral("font: 11px \"Arial\"; color: %1;").arg(colour.name()));
            // The room beside the conversion's line: the whole text in the tooltip.
            const QString shown = m_archiveLabel->fontMetrics().elidedText(
                outcome->text, Qt::ElideRight, m_archiveLabel->width());
            m_archiveLabel->setText(shown);
            m_archiveLabel->setToolTip(outcome->text + QLatin1Char('\n') + job.csv);
        }
        emit archiveImported(job.csv, outcome->ok, outcome->text);
        startNextImport();
    });
    m_importThread->start();
}

} // namespace kyrane
