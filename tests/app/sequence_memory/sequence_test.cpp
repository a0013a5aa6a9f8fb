// The measuring sequence tab and the memory display: what the parameters reply shows, the end
// time, and the configuration write over the emulated photometer.

#include "app_fixture.h"
#include "qt_printers.h"
#include "sequence.h"
#include "ui_Unit_main.h"

#include <QDateTime>

#include <algorithm>

namespace kyrane::testing {
namespace {

// 2017-05-12, 21:30:00 UT, for two hours.
SequenceSettings storedSequence()
{
    SequenceSettings s;
    s.year = 2017;
    s.month = 5;
    s.day = 12;
    s.startSecondsOfDay = 21 * 3600 + 30 * 60;
    s.durationSeconds = 7200;
    return s;
}

class SequenceTest : public AppFixture {
protected:
    Ui::TForm_Base& ui() { return *window->form(); }

    void connectWithStoredSequence()
    {
        emu::EmulatorOptions options;
        options.stored = storedSequence();
        connectPhotometer(options);
    }

    /// The recording time left, as the memory display shows it.
    QTime remainingTime()
    {
        return QTime::fromString(ui().Label_RemainingTime->text(), "hh:mm:ss");
    }

    std::size_t configurationWrites() const
    {
        const auto commands = emulator->commands();
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
            [](const std::string& c) { return c.size() == 22 && c.starts_with("$P"); }));
    }
};

TEST_F(SequenceTest, ConnectionShowsTheStoredSequenceAndTheMemoryUse)
{
    connectWithStoredSequence();
    const std::int32_t count = emulator->recordCount();
    ASSERT_GT(count, 0);

    EXPECT_EQ(ui().ZV_JourDesMesures->date(), QDate(2017, 5, 12));
    EXPECT_EQ(ui().ZV_DebutMesures->time(), QTime(21, 30, 0));
    EXPECT_EQ(ui().ZV_DureeMesures->time(), QTime(2, 0, 0));
    EXPECT_EQ(ui().Label_FinMesures->text(), "(End 23:30:00 UT)");

    const QString countText = QString::number(count).rightJustified(7, '0');
    EXPECT_EQ(ui().Label_NombreEnregistrementsMemoire->text(),
        countText + "(" + QString::fromStdString(SecondsToText(count / 100)) + ")");
    EXPECT_EQ(ui().Label_RemainingTime->text(),
        QString::fromStdString(SecondsToText((MemoryCapacity - count) / 100)));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->maximum(), MemoryCapacity);
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), count);
    EXPECT_EQ(window->session()->state(), SessionState::Ready);
}

TEST_F(SequenceTest, WrittenSequenceIsStoredAndReadBack)
{
    connectWithStoredSequence();
    ui().ZV_JourDesMesures->setDate(QDate(2018, 2, 3));
    ui().ZV_DebutMesures->setTime(QTime(9, 5, 7));
    ui().ZV_DureeMesures->setTime(QTime(0, 30, 0));
    ui().SpeedButton_Valid2->click();

    ASSERT_TRUE(emulator->waitForCommand("$P180203@090507;01800%", 10000));
    EXPECT_EQ(configurationWrites(), 1u);
    EXPECT_TRUE(ui().Label_CapaciteMemoire->isHidden());

    // Other values on screen, then the photometer's copy read back through the port.
    ui().ZV_JourDesMesures->setDate(QDate(2020, 1, 1));
    ui().ZV_DebutMesures->setTime(QTime(1, 0, 0));
    ui().ZV_DureeMesures->setTime(QTime(1, 0, 0));
    ASSERT_EQ(window->session()->readParameters(), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return ui().ZV_JourDesMesures->date() == QDate(2018, 2, 3); }));
    EXPECT_EQ(ui().ZV_DebutMesures->time(), QTime(9, 5, 7));
    EXPECT_EQ(ui().ZV_DureeMesures->time(), QTime(0, 30, 0));
    EXPECT_EQ(ui().Label_FinMesures->text(), "(End 09:35:07 UT)");
}

TEST_F(SequenceTest, SequenceLongerThanTheMemoryLeftIsNotSent)
{
    connectWithStoredSequence();
    const QTime left = remainingTime();
    ASSERT_TRUE(left.isValid()) << ui().Label_RemainingTime->text().toStdString();
    ui().ZV_DureeMesures->setTime(left.addSecs(1));
    window->EcrireConfiguration();
    EXPECT_FALSE(ui().Label_CapaciteMemoire->isHidden());
    EXPECT_EQ(ui().Label_CapaciteMemoire->text(), "Out of memory !");

    // Exactly the time left fits; the write that fits is the only one the photometer gets.
    ui().ZV_DureeMesures->setTime(left);
    window->EcrireConfiguration();
    EXPECT_TRUE(ui().Label_CapaciteMemoire->isHidden());
    const std::string fits = QStringLiteral("$P170512@213000;%1%")
                                 .arg(QTime(0, 0).secsTo(left), 5, 10, QChar('0'))
                                 .toStdString();
    ASSERT_TRUE(emulator->waitForCommand(fits, 10000));
    window->session()->port()->WriteData("$P?%");
    ASSERT_TRUE(emulator->waitForCommand("$P?%", 10000, 2));
    EXPECT_EQ(configurationWrites(), 1u);
}

TEST_F(SequenceTest, WhetherItFitsFollowsTheDurationAsItIsTyped)
{
    connectWithStoredSequence();
    const QTime left = remainingTime();
    ASSERT_GT(QTime(0, 0).secsTo(left), 3600);
    ui().ZV_DureeMesures->setTime(left.addSecs(1));
    EXPECT_FALSE(ui().Label_CapaciteMemoire->isHidden());
    EXPECT_EQ(ui().Label_CapaciteMemoire->text(), "Out of memory !");
    ui().ZV_DureeMesures->setTime(left);
    EXPECT_TRUE(ui().Label_CapaciteMemoire->isHidden());
    EXPECT_EQ(configurationWrites(), 0u); // typing writes nothing
}

TEST_F(SequenceTest, EndTimeFollowsStartAndDurationButNotTheDay)
{
    createWindow();
    struct Case {
        QTime start, duration;
        const char* label;
    };
    const Case cases[] = {
        { QTime(21, 30, 0), QTime(2, 0, 0), "(End 23:30:00 UT)" },
        { QTime(23, 0, 0), QTime(2, 0, 0), "(End 01:00:00 UT)" },
        { QTime(0, 0, 0), QTime(0, 0, 0), "(End 00:00:00 UT)" },
        { QTime(23, 59, 59), QTime(23, 59, 59), "(End 23:59:58 UT)" },
    };
    for (const Case& c : cases) {
        // Both pickers move, so at least one change signal runs the rule for every row.
        ui().ZV_DebutMesures->setTime(c.start);
        ui().ZV_DureeMesures->setTime(c.duration);
        EXPECT_EQ(ui().Label_FinMesures->text(), c.label) << c.label;
    }
    ui().ZV_JourDesMesures->setDate(QDate(2019, 7, 14));
    EXPECT_EQ(ui().Label_FinMesures->text(), "(End 23:59:58 UT)");
    // A past day is allowed, and said; a day to come is not flagged.
    EXPECT_FALSE(ui().Label_FinMesures->toolTip().isEmpty());
    ui().ZV_JourDesMesures->setDate(QDateTime::currentDateTimeUtc().date().addDays(1));
    EXPECT_TRUE(ui().Label_FinMesures->toolTip().isEmpty());
    EXPECT_EQ(ui().Label_FinMesures->text(), "(End 23:59:58 UT)");
}

TEST_F(SequenceTest, DayPickerHoldsTheYearsTheFrameCanCarry)
{
    createWindow();
    // The sequence frame carries two digits of the year.
    ui().ZV_JourDesMesures->setDate(QDate(1999, 12, 31));
    EXPECT_EQ(ui().ZV_JourDesMesures->date(), QDate(2000, 1, 1));
    ui().ZV_JourDesMesures->setDate(QDate(2100, 1, 1));
    EXPECT_EQ(ui().ZV_JourDesMesures->date(), QDate(2099, 12, 31));
}

// The memory display for the count field of a reply read directly (no photometer needed).
TEST_F(SequenceTest, ParametersReplyFillsTheMemoryDisplay)
{
    createWindow();
    struct Case {
        QByteArray frame;
        std::int32_t count;
        const char* records;
        const char* remaining;
    };
    const Case cases[] = {
        { "$P170512@213000;07200;0123456", 123456, "0123456(00:20:34)", "04:19:02" },
        { "$P170512@213000;07200;0000000", 0, "0000000(00:00:00)", "04:39:37" },
        { "$P170512@213000;07200;1677700", 1677700, "1677700(04:39:37)", "00:00:00" },
    };
    for (const Case& c : cases) {
        window->ParseParametersReply(c.frame);
        const QString row = QString::fromLatin1(c.frame);
        EXPECT_EQ(ui().ZV_JourDesMesures->date(), QDate(2017, 5, 12)) << row.toStdString();
        EXPECT_EQ(ui().Label_FinMesures->text(), "(End 23:30:00 UT)") << row.toStdString();
        EXPECT_EQ(ui().Label_NombreEnregistrementsMemoire->text(), c.records) << row.toStdString();
        EXPECT_EQ(ui().Label_RemainingTime->text(), c.remaining) << row.toStdString();
        EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), c.count) << row.toStdString();
        EXPECT_EQ(ui().ColorProgress_OccupationMemoire->maximum(), MemoryCapacity);
    }
}

// A reply that cannot be read keeps the steps before the fault, says so, and the next reply is
// read normally.
TEST_F(SequenceTest, UnreadableReplyKeepsTheStepsReadAndReceptionGoesOn)
{
    createWindow();
    struct Case {
        QByteArray frame;
        QDate day;
        QTime start, duration;
        const char* end = "(End 03:10:12 UT)";
    };
    const QDate day0(2016, 1, 2);
    const QTime start0(3, 4, 5), duration0(0, 6, 7);
    const QDate day1(2017, 5, 12);
    const QTime start1(21, 30, 0), duration1(2, 0, 0);
    const Case cases[] = {
        { "$P170231@213000;07200;0000100", day0, start0, duration0 }, // 31 February
        { "$P170512@243000;07200;0000100", day1, start0, duration0 },
        { "$P170512@213000;86400;0000100", day1, start1, duration0 },
        { "$P170512@213000;07a00;0000100", day1, start1, duration0 },
        { "$P17", day0, start0, duration0 },
        // A count that is not seven digits is no empty memory: the sequence shows, the memory
        // display stays.
        { "$P170512@213000;07200;12a4567", day1, start1, duration1, "(End 23:30:00 UT)" },
        { "$P170512@213000;07200;", day1, start1, duration1, "(End 23:30:00 UT)" },
        { "$P170512@213000;07200", day1, start1, duration1, "(End 23:30:00 UT)" },
    };
    for (const Case& c : cases) {
        const std::string row = c.frame.toStdString();
        window->ParseParametersReply("$P160102@030405;00367;0000000");
        ASSERT_EQ(ui().Label_FinMesures->text(), "(End 03:10:12 UT)");

        window->ParseParametersReply(c.frame);
        EXPECT_EQ(ui().ZV_JourDesMesures->date(), c.day) << row;
        EXPECT_EQ(ui().ZV_DebutMesures->time(), c.start) << row;
        EXPECT_EQ(ui().ZV_DureeMesures->time(), c.duration) << row;
        // Neither the end time nor the memory display moves past a fault.
        EXPECT_EQ(ui().Label_FinMesures->text(), c.end) << row;
        EXPECT_EQ(ui().Label_NombreEnregistrementsMemoire->text(), "0000000(00:00:00)") << row;
        // Too long for the fixed label: cut in its middle, whole in the tooltip with the reason.
        const QString whole = QStringLiteral("Unreadable parameters reply.");
        const QString shown = ui().Label_ConnexionMessage->text();
        const QChar cut(0x2026);
        EXPECT_TRUE(shown == whole ||
            (whole.startsWith(shown.section(cut, 0, 0)) && whole.endsWith(shown.section(cut, 1))))
            << row;
        EXPECT_TRUE(ui().Label_ConnexionMessage->toolTip().startsWith(whole)) << row;
        EXPECT_GT(ui().Label_ConnexionMessage->toolTip().size(), whole.size()) << row;
    }

    window->ParseParametersReply("$P170512@213000;07200;0123456");
    EXPECT_EQ(ui().ZV_JourDesMesures->date(), QDate(2017, 5, 12));
    EXPECT_EQ(ui().Label_FinMesures->text(), "(End 23:30:00 UT)");
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), 123456);
    EXPECT_TRUE(ui().Label_ConnexionMessage->toolTip().isEmpty());
}

} // namespace
} // namespace kyrane::testing
