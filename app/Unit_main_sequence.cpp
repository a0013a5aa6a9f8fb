// Measuring sequence: the three pickers, the end time, the configuration write, the reading of
// the parameters reply and the memory estimate it feeds.

#include "Unit_main.h"

#include "palette.h"
#include "protocol.h"
#include "sequence.h"
#include "ui_Unit_main.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QSignalBlocker>
#include <algorithm>
#include <exception>
#include <string_view>

namespace kyrane {

namespace {

// A picker's time of day in whole seconds; an unset time counts as 00:00:00.
std::int32_t secondsOf(const QTime& time)
{
    return time.isValid() ? time.msecsSinceStartOfDay() / 1000 : 0;
}

QTime timeOfSeconds(std::int32_t secondsOfDay)
{
    return QTime::fromMSecsSinceStartOfDay(secondsOfDay * 1000);
}

std::string_view bytesOf(const QByteArray& data)
{
    return { data.constData(), static_cast<std::size_t>(data.size()) };
}

} // namespace

void TForm_Base::ZV_JourDesMesuresChange()
{
    // The day does not enter the end time; the label says when the day is already past.
    applyEndTimeRule();
}

void TForm_Base::ZV_DebutMesuresCheckBoxChange()
{
    applyEndTimeRule();
}

void TForm_Base::ZV_DureeMesuresChange()
{
    applyEndTimeRule();
}

/// Shows start + duration, wrapped past midnight, in Label_FinMesures.
void TForm_Base::applyEndTimeRule()
{
    const std::string text = endLabelText(
        secondsOf(ui->ZV_DebutMesures->time()), secondsOf(ui->ZV_DureeMesures->time()));
    ui->Label_FinMesures->setText(QString::fromStdString(text));
    // Allowed (the photometer takes any day), but the operator should know before writing it.
    // The label keeps its own text: the warning is its tooltip, and it is shown in italics.
    const bool past = ui->ZV_JourDesMesures->date() < QDateTime::currentDateTimeUtc().date();
    ui->Label_FinMesures->setToolTip(past
            ? tr("The day is in the past: the photometer will not record this sequence.")
            : QString());
    QFont font = ui->Label_FinMesures->font();
    font.setItalic(past);
    ui->Label_FinMesures->setFont(font);
    showSequenceFit();
}

void TForm_Base::showSequenceFit()
{
    // Follows the duration as it is typed, as the end time does; the write still refuses a
    // sequence that does not fit. Unknown until the photometer has told its record count.
    if (!m_remainingKnown)
        return;
    ui->Label_CapaciteMemoire->setVisible(
        !sequenceFits(RemainingSeconds, secondsOf(ui->ZV_DureeMesures->time())));
}

/// Fills the occupancy bar, the remaining time and the record count from a reply's count field.
void TForm_Base::applyMemoryEstimate(const QByteArray& countText, std::int32_t count)
{
    const MemoryEstimate e = estimateMemory(bytesOf(countText), count);
    QProgressBar* bar = ui->ColorProgress_OccupationMemoire;
    bar->setMaximum(e.barMaximum);
    // A count past the capacity shows a full bar rather than leaving the old position.
    bar->setValue(std::clamp(e.barPosition, bar->minimum(), bar->maximum()));
    RemainingSeconds = e.remainingSeconds;
    ui->Label_RemainingTime->setText(QString::fromStdString(e.remainingText));
    // The count field is shown as received, whatever bytes it holds.
    ui->Label_NombreEnregistrementsMemoire->setText(QString::fromLatin1(e.recordsText));
    m_remainingKnown = true;
    showSequenceFit();
}

void TForm_Base::EcrireConfiguration()
{
    const QDate day = ui->ZV_JourDesMesures->date();
    const QTime start = ui->ZV_DebutMesures->time();
    const QTime duration = ui->ZV_DureeMesures->time();

    const std::int32_t durationSeconds = secondsOf(duration);
    if (!sequenceFits(RemainingSeconds, durationSeconds)) {
        ui->Label_CapaciteMemoire->setVisible(true);
        return;
    }
    ui->Label_CapaciteMemoire->setVisible(false);

    SequenceSettings settings;
    settings.year = day.year();
    settings.month = day.month();
    settings.day = day.day();
    settings.startSecondsOfDay = secondsOf(start);
    settings.durationSeconds = durationSeconds;
    // No answer is awaited; refused while a download or an erase runs (the buttons are
    // disabled then).
    const SessionError why = m_session->writeSequence(settings);
    if (why != SessionError::None && why != SessionError::NotConnected)
        showConnectionMessage(describe(why), palette::Red);
}

void TForm_Base::ParseParametersReply(const QByteArray& frame)
{
    showParameters(parseParametersReply(bytesOf(frame)));
}

void TForm_Base::showParameters(const ParametersReply& reply)
{
    // The pickers are set with their signals blocked; the end time follows once they all are.
    if (reply.stepsDone >= ParametersReply::Day) {
        const QSignalBlocker blocker(ui->ZV_JourDesMesures);
        ui->ZV_JourDesMesures->setDate(QDate(reply.year, reply.month, reply.day));
    }
    if (reply.stepsDone >= ParametersReply::Start) {
        const QSignalBlocker blocker(ui->ZV_DebutMesures);
        ui->ZV_DebutMesures->setTime(timeOfSeconds(reply.startSecondsOfDay));
    }
    if (reply.stepsDone >= ParametersReply::Duration) {
        const QSignalBlocker blocker(ui->ZV_DureeMesures);
        ui->ZV_DureeMesures->setTime(timeOfSeconds(reply.durationSeconds));
    }
    if (reply.stepsDone >= ParametersReply::Duration)
        applyEndTimeRule();

    const QString UnreadableReply = describe(SessionError::BadParameters);
    if (!reply.ok()) {
        // The steps read so far stay; reception goes on, and a later good reply is read again.
        showConnectionMessage(UnreadableReply, palette::Red);
        // The label may be too narrow for the whole text: the tooltip holds it with the reason.
        ui->Label_ConnexionMessage->setToolTip(
            UnreadableReply + QLatin1Char('\n') + QString::fromLatin1(reply.error));
        return;
    }
    if (m_connectionMessage == UnreadableReply) {
        m_connectionMessage.clear();
        ui->Label_ConnexionMessage->clear();
        ui->Label_ConnexionMessage->setToolTip(QString());
    }

    applyMemoryEstimate(QByteArray::fromStdString(reply.recordCountText), reply.recordCount);
}

} // namespace kyrane
