// The "Data conversion" group: choosing a raw data file, converting it to CSV, and "Display
// curve". No photometer is needed: the group works from start-up.

#include "app_fixture.h"
#include "qt_printers.h"
#include "ui_Unit_main.h"
#include "worked_example.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace kyrane::testing {
namespace {

// A header record and two measure records, and the seven lines they give.
const QByteArray WorkedExample = QByteArray::fromStdString(worked::Image);
const QByteArray WorkedExampleCsv = QByteArray::fromStdString(worked::Csv);

class ConversionTest : public AppFixture {
protected:
    void SetUp() override { createWindow(); }

    Ui::TForm_Base& ui() { return *window->form(); }

    /// Chooses `raw` and converts it, waiting for the conversion tick.
    void convert(const QString& raw)
    {
        dialogs.nextOpenName = raw;
        ui().Button_FichierConversion->click();
        ASSERT_TRUE(ui().Button_Conversion->isEnabled()) << raw.toStdString();
        ui().Button_Conversion->click();
        EXPECT_EQ(ui().Label_ResteConversion->text(), "Conversion in progress...");
        // Nothing else to choose or start until it ends.
        EXPECT_FALSE(ui().Button_FichierConversion->isEnabled());
        EXPECT_FALSE(ui().Button_Conversion->isEnabled());
        ASSERT_TRUE(waitFor([&] { return !window->converting(); }));
    }

    /// The group is back to "no file chosen", ready for the next one, saying what was written.
    void expectGroupReset(const QString& rest = QStringLiteral("No conversion in progress"))
    {
        EXPECT_EQ(ui().Label_NomFichierConversion->text(), "No file name");
        EXPECT_EQ(ui().Label_ResteConversion->text(), rest);
        EXPECT_TRUE(ui().Button_FichierConversion->isEnabled());
        EXPECT_FALSE(ui().Button_Conversion->isEnabled());
        EXPECT_FALSE(window->converting());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    QTemporaryDir files;
};

TEST_F(ConversionTest, WorkedExampleGivesItsSevenLinesAndIsDisplayed)
{
    ASSERT_EQ(WorkedExample.size(), 72);
    const QString folder = files.filePath(QStringLiteral("relevés"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString raw = folder + "/run.2.dat";
    const QString csv = folder + "/run.csv";
    ASSERT_TRUE(writeFile(raw, WorkedExample));

    dialogs.nextOpenName = raw;
    ui().Button_FichierConversion->click();
    EXPECT_EQ(ui().Label_NomFichierConversion->text(), raw);
    EXPECT_FALSE(window->converting());
    convert(raw);

    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    EXPECT_EQ(readFile(csv), WorkedExampleCsv);
    EXPECT_EQ(readFile(raw), WorkedExample);
    EXPECT_TRUE(ui().Button_Visualiser->isEnabled());
    expectGroupReset("1 sequence written to run.csv");

    ui().Button_Visualiser->click();
    EXPECT_TRUE(visu->isVisible());
    EXPECT_EQ(visu->csvFileName(), csv);
    ASSERT_EQ(visu->data().sequences.size(), 1u);
    EXPECT_EQ(visu->data().sequences[0].values, (std::vector<std::uint32_t> { 4660, 100000 }));
}

TEST_F(ConversionTest, CutLastRecordKeepsEveryCompleteOneAndLeavesTheGroupUsable)
{
    const QString raw = files.filePath("cut.dat");
    ASSERT_TRUE(writeFile(raw, WorkedExample + QByteArray::fromHex("0000FFFF00")));
    convert(raw);

    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains("Read past end of file"));
    EXPECT_EQ(readFile(files.filePath("cut.csv")), WorkedExampleCsv);
    EXPECT_TRUE(ui().Button_Visualiser->isEnabled());
    expectGroupReset("1 sequence written to cut.csv");

    // The next file converts normally.
    const QString next = files.filePath("next.dat");
    ASSERT_TRUE(writeFile(next, WorkedExample));
    convert(next);
    EXPECT_EQ(dialogs.errors.size(), 1);
    EXPECT_EQ(readFile(files.filePath("next.csv")), WorkedExampleCsv);
    expectGroupReset("1 sequence written to next.csv");
    ui().Button_Visualiser->click();
    EXPECT_EQ(visu->csvFileName(), files.filePath("next.csv"));
}

TEST_F(ConversionTest, UnreadableChoiceChangesNothing)
{
    const QString folder = files.filePath("a folder.dat");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& raw : { files.filePath("missing.dat"), folder }) {
        const auto errorsBefore = dialogs.errors.size();
        dialogs.nextOpenName = raw;
        ui().Button_FichierConversion->click();
        ASSERT_EQ(dialogs.errors.size(), errorsBefore + 1) << raw.toStdString();
        EXPECT_TRUE(dialogs.errors.last().contains(raw));
        EXPECT_EQ(ui().Label_NomFichierConversion->text(), "No file name");
        EXPECT_FALSE(ui().Button_Conversion->isEnabled());
    }

    // A cancelled dialog is no error either.
    dialogs.nextOpenName.clear();
    ui().Button_FichierConversion->click();
    EXPECT_EQ(dialogs.errors.size(), 2);
    EXPECT_EQ(ui().Label_NomFichierConversion->text(), "No file name");
}

TEST_F(ConversionTest, RawFileThatWouldBeItsOwnCsvIsRefused)
{
    const QString raw = files.filePath("x.csv");
    ASSERT_TRUE(writeFile(raw, WorkedExample));
    convert(raw);

    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains("refused")) << dialogs.errors[0].toStdString();
    EXPECT_EQ(readFile(raw), WorkedExample);
    EXPECT_FALSE(ui().Button_Visualiser->isEnabled());
    expectGroupReset();
}

// The window's own opener takes the whole path; so does "Display curve" after a conversion whose
// CSV path is longer than 255 characters, rather than a cut path naming another file.
TEST_F(ConversionTest, LongCsvPathIsDisplayedWhole)
{
    QString folder = files.path();
    while (folder.size() < 300)
        folder += "/" + QString(40, 'd');
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString raw = folder + "/long.dat";
    ASSERT_TRUE(writeFile(raw, WorkedExample));
    // The file the cut path would name, with other data in it.
    const QString csv = folder + "/long.csv";
    const QString cut = csv.left(255);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cut).path()));
    ASSERT_TRUE(writeFile(cut, "Id : 0000999\r\n0000001;00000001\r\n"));
    convert(raw);

    EXPECT_EQ(readFile(csv), WorkedExampleCsv);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    ui().Button_Visualiser->click();
    EXPECT_EQ(visu->csvFileName(), csv);
    ASSERT_EQ(visu->data().sequences.size(), 1u);
    EXPECT_EQ(visu->data().lastIdLine, "Id : 0000042");
}

// Two raw files can map to one CSV name (site.2026-12-14.dat and site.2026-12-15.dat both give
// site.csv): the window asks before replacing it, and "Display curve" never shows a file the
// conversion did not write.
TEST_F(ConversionTest, ExistingCsvIsReplacedOnlyWhenTheOperatorAgrees)
{
    const QString first = files.filePath("site.2026-12-14.dat");
    const QString second = files.filePath("site.2026-12-15.dat");
    const QString other = files.filePath("other.dat");
    const QString csv = files.filePath("site.csv");
    ASSERT_TRUE(writeFile(first, WorkedExample));
    ASSERT_TRUE(writeFile(second, QByteArray::fromStdString(worked::HeaderRecord)));
    ASSERT_TRUE(writeFile(other, WorkedExample));
    convert(first);
    convert(other);
    ASSERT_TRUE(dialogs.questions.isEmpty()); // nothing was there to replace
    ASSERT_EQ(readFile(csv), WorkedExampleCsv);

    // Refused: the first night's CSV stays, and Display curve shows the last CSV written, not
    // the path of the refused conversion.
    dialogs.nextAnswer = false;
    convert(second);
    ASSERT_EQ(dialogs.questions.size(), 1);
    EXPECT_TRUE(dialogs.questions[0].contains(csv)) << dialogs.questions[0].toStdString();
    EXPECT_EQ(readFile(csv), WorkedExampleCsv);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    expectGroupReset();
    ui().Button_Visualiser->click();
    EXPECT_EQ(visu->csvFileName(), files.filePath("other.csv"));

    // Agreed: replaced.
    dialogs.nextAnswer = true;
    convert(second);
    EXPECT_EQ(dialogs.questions.size(), 2);
    EXPECT_EQ(readFile(csv), WorkedExampleCsv.left(WorkedExampleCsv.indexOf("0036000")));
    ui().Button_Visualiser->click();
    EXPECT_EQ(visu->csvFileName(), csv);
}

TEST_F(ConversionTest, FailedConversionLeavesTheVisualisedFile)
{
    const QString good = files.filePath("good.dat");
    ASSERT_TRUE(writeFile(good, WorkedExample));
    convert(good);

    // The CSV path is a folder: the conversion fails after the path is known.
    const QString bad = files.filePath("bad.dat");
    ASSERT_TRUE(writeFile(bad, WorkedExample));
    ASSERT_TRUE(QDir().mkpath(files.filePath("bad.csv/inside")));
    convert(bad);
    ASSERT_EQ(dialogs.errors.size(), 1);
    ui().Button_Visualiser->click();
    EXPECT_EQ(visu->csvFileName(), files.filePath("good.csv"));
    EXPECT_EQ(visu->data().lastIdLine, "Id : 0000042");
}

TEST_F(ConversionTest, RawFileWithoutSequenceHeaderIsToldButConverted)
{
    const QString raw = files.filePath("noise.dat");
    ASSERT_TRUE(writeFile(raw, WorkedExample.mid(56))); // the two measure records only
    convert(raw);
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains("no sequence header: not a photometer memory image?"))
        << dialogs.errors[0].toStdString();
    EXPECT_EQ(readFile(files.filePath("noise.csv")), "0036000;00004660\r\n0036001;00100000\r\n");
    EXPECT_TRUE(ui().Button_Visualiser->isEnabled());
    expectGroupReset("2 measures written to noise.csv");
}

TEST_F(ConversionTest, OnlyARegularRawFileCanBeChosen)
{
    const QString fifo = files.filePath("fifo.dat");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = files.filePath("zero.dat");
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    for (const QString& raw : { fifo, zero }) {
        SCOPED_TRACE(raw.toStdString());
        dialogs.errors.clear();
        dialogs.nextOpenName = raw;
        ui().Button_FichierConversion->click(); // a FIFO once blocked here for ever
        ASSERT_EQ(dialogs.errors.size(), 1);
        EXPECT_TRUE(dialogs.errors[0].contains("not a regular file"))
            << dialogs.errors[0].toStdString();
        EXPECT_FALSE(ui().Button_Conversion->isEnabled());
    }
}

} // namespace
} // namespace kyrane::testing
