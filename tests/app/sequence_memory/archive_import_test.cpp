// Imports into the archive from the main window: a conversion's CSV and a live recording when it
// ends, off the window's thread, once each however often; a failure told, the CSV kept.

#include "app_fixture.h"
#include "archivestore.h"
#include "liverecording.h"
#include "qt_printers.h"
#include "ui_Unit_main.h"
#include "worked_example.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>

namespace kyrane::testing {
namespace {

class ArchiveImportTest : public AppFixture {
protected:
    Ui::TForm_Base& ui() { return *window->form(); }

    // Converts `raw` and waits for its import to end; the import's (csv, ok, message).
    QList<QVariant> convertAndImport(const QString& raw)
    {
        QSignalSpy imported(window.get(), &TForm_Base::archiveImported);
        dialogs.nextOpenName = raw;
        dialogs.nextAnswer = true; // replace the CSV of an earlier round
        ui().Button_FichierConversion->click();
        ui().Button_Conversion->click();
        EXPECT_TRUE(waitFor([&] { return !window->converting(); }));
        if (!waitFor([&] { return !imported.isEmpty(); }))
            return {};
        return imported.front();
    }

    // Readings the archive at `url` holds for station 42.
    std::uint64_t archived(const QString& url = {})
    {
        ArchiveStore store;
        EXPECT_TRUE(store.open(url.toStdString()).ok());
        std::vector<StationSummary> stations;
        EXPECT_TRUE(store.stations(stations).ok());
        return stations.empty() ? 0 : stations.front().readings;
    }

    QTemporaryDir files;
};

TEST_F(ArchiveImportTest, AConversionIsImportedOnceAndAFailureKeepsTheCsv)
{
    createWindow();
    EXPECT_TRUE(window->importBox()->isChecked()); // on by default
    const QString raw = files.filePath("run.dat");
    const QString csv = files.filePath("run.csv");
    ASSERT_TRUE(writeFile(raw, QByteArray::fromStdString(worked::Image)));

    const QList<QVariant> first = convertAndImport(raw);
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(first[0].toString(), csv);
    EXPECT_TRUE(first[1].toBool()) << first[2].toString().toStdString();
    EXPECT_EQ(first[2].toString(), "Archived: 2 readings added");
    EXPECT_FALSE(window->importing());
    EXPECT_EQ(archived(), 2u); // the data folder's archive

    // The same file again adds nothing.
    const QList<QVariant> again = convertAndImport(raw);
    ASSERT_EQ(again.size(), 3);
    EXPECT_TRUE(again[1].toBool());
    EXPECT_EQ(again[2].toString(), "Archived already: nothing new");
    EXPECT_EQ(archived(), 2u);

    // An archive that cannot be opened: said in red, the CSV written all the same.
    ASSERT_TRUE(writeFile(files.filePath("not-a-folder"), "x"));
    QSettings chosen(files.filePath("chosen.ini"), QSettings::IniFormat);
    chosen.setValue("main/archive", "sqlite:" + files.filePath("not-a-folder/archive.sqlite"));
    window->restoreSettings(chosen);
    const QList<QVariant> failed = convertAndImport(raw);
    ASSERT_EQ(failed.size(), 3);
    EXPECT_FALSE(failed[1].toBool());
    EXPECT_TRUE(failed[2].toString().startsWith("Not archived (run.csv is kept): "))
        << failed[2].toString().toStdString();
    EXPECT_EQ(readFile(csv), QByteArray::fromStdString(worked::Csv));
    auto* label = window->findChild<QLabel*>("Label_Archive");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->styleSheet().contains("#c00000")) << label->styleSheet().toStdString();
    EXPECT_TRUE(label->toolTip().startsWith(failed[2].toString()));
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();

    // Unticked (and remembered so): a conversion imports nothing.
    chosen.remove("main/archive"); // back to the data folder's archive
    window->restoreSettings(chosen);
    window->importBox()->setChecked(false);
    QSignalSpy imported(window.get(), &TForm_Base::archiveImported);
    dialogs.nextOpenName = raw;
    ui().Button_FichierConversion->click();
    ui().Button_Conversion->click();
    ASSERT_TRUE(waitFor([&] { return !window->converting(); }));
    EXPECT_FALSE(window->importing());
    runFor(100);
    EXPECT_TRUE(imported.isEmpty());

    QSettings settings(files.filePath("settings.ini"), QSettings::IniFormat);
    window->saveSettings(settings);
    TForm_Base next(visu.get());
    EXPECT_TRUE(next.importBox()->isChecked());
    next.restoreSettings(settings);
    EXPECT_FALSE(next.importBox()->isChecked());
    // The archive named in the settings is the one the box's tooltip names, never its password.
    settings.setValue("main/archive", "postgresql://kyrane:pw@db.example.org:5432/kyrane");
    next.restoreSettings(settings);
    QSettings kept(files.filePath("kept.ini"), QSettings::IniFormat);
    next.saveSettings(kept);
    EXPECT_EQ(kept.value("main/archive"), "postgresql://kyrane:pw@db.example.org:5432/kyrane");
    EXPECT_TRUE(next.importBox()->toolTip().contains("postgresql://kyrane@db.example.org:5432/"))
        << next.importBox()->toolTip().toStdString();
    EXPECT_FALSE(next.importBox()->toolTip().contains("pw@"));
}

TEST_F(ArchiveImportTest, ALiveRecordingIsImportedWhenItEnds)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 200;
    connectPhotometer(options);
    QSignalSpy imported(window.get(), &TForm_Base::archiveImported);
    window->Button_StartStopClick();
    ASSERT_TRUE(window->recording()->isRecording());
    const QString path = window->recording()->filePath();
    ASSERT_TRUE(waitFor([&] { return window->recording()->samplesWritten() >= 20; }));
    EXPECT_TRUE(imported.isEmpty()); // not while it records
    window->Button_StartStopClick();
    ASSERT_FALSE(window->recording()->isRecording());
    const std::uint64_t samples = window->recording()->samplesWritten();
    ASSERT_TRUE(waitFor([&] { return !imported.isEmpty(); }));
    EXPECT_EQ(imported.front()[0].toString(), path);
    EXPECT_TRUE(imported.front()[1].toBool()) << imported.front()[2].toString().toStdString();
    EXPECT_EQ(archived(), samples);
    EXPECT_EQ(ui().Label_RecordFile->text(), QFileInfo(path).fileName() + " archived");
    EXPECT_TRUE(QFileInfo(path).size() > 0); // the recording stays
}

} // namespace
} // namespace kyrane::testing
