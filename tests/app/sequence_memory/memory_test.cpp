// The "Photometer memory reading" and "Memory enable" groups: download into a raw data file,
// the file write, and the erase, over the emulated photometer or fed directly.

#include "app_fixture.h"
#include "conversion.h"
#include "protocol.h"
#include "qt_printers.h"
#include "sequence.h"
#include "ui_Unit_main.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace kyrane::testing {
namespace {

QByteArray bytesOf(const std::string& s)
{
    return QByteArray::fromStdString(s);
}

class MemoryTest : public AppFixture {
protected:
    Ui::TForm_Base& ui() { return *window->form(); }

    void chooseDownloadFile(const QString& path)
    {
        dialogs.nextSaveName = path;
        window->Button_FichierTransfertMemoireClick();
    }

    /// Starts a download and waits for its end (the file is written, or the failure shown).
    void downloadToTheEnd()
    {
        window->Button_TransfertMemoireClick();
        ASSERT_TRUE(waitFor([&] {
            return window->session()->state() == SessionState::Ready &&
                ui().Label_Transfert->text() != "Downloading...";
        })) << "download did not end";
    }

    QTemporaryDir files;
};

TEST_F(MemoryTest, DownloadWritesTheMemoryImageInPlaceOfTheOldFile)
{
    connectPhotometer();
    const QString path = files.filePath(QStringLiteral("mémoire été.dat"));
    ASSERT_TRUE(writeFile(path, "an older download"));

    dialogs.nextSaveName.clear(); // cancelled: nothing changes
    window->Button_FichierTransfertMemoireClick();
    EXPECT_FALSE(ui().Button_TransfertMemoire->isEnabled());
    EXPECT_EQ(ui().Label_NomFichierTransfertMemoire->text(), "No file name");

    chooseDownloadFile(path);
    EXPECT_TRUE(ui().Button_TransfertMemoire->isEnabled());
    EXPECT_EQ(ui().Label_NomFichierTransfertMemoire->text(), path);
    // Only "Download" makes frames count as packets.
    EXPECT_EQ(window->session()->state(), SessionState::Ready);

    ui().Button_TransfertMemoire->click();
    EXPECT_EQ(ui().Label_Transfert->text(), "Downloading...");
    EXPECT_FALSE(ui().ColorProgress_Transfert->isHidden());
    // While it runs, what would be refused is disabled.
    EXPECT_FALSE(ui().Button_TransfertMemoire->isEnabled());
    EXPECT_FALSE(ui().Button_EffacerMemoire->isEnabled());
    EXPECT_FALSE(ui().Button_StartStop->isEnabled());
    EXPECT_FALSE(ui().SpeedButton_Valid2->isEnabled());
    // The file names stay as they are: the data goes where the label says.
    EXPECT_FALSE(ui().Button_FichierTransfertMemoire->isEnabled());
    EXPECT_FALSE(ui().Button_FichierConversion->isEnabled());

    ASSERT_TRUE(waitFor([&] { return ui().Label_Transfert->text() == "Download completed !"; }));
    EXPECT_TRUE(ui().Button_FichierTransfertMemoire->isEnabled());
    EXPECT_TRUE(ui().Button_FichierConversion->isEnabled());
    EXPECT_EQ(readFile(path), bytesOf(emulator->memory()));
    EXPECT_TRUE(ui().ColorProgress_Transfert->isHidden());
    EXPECT_EQ(ui().ColorProgress_Transfert->maximum(), emulator->recordCount() / 100);
    EXPECT_EQ(ui().ColorProgress_Transfert->value(), emulator->recordCount() / 100);
    EXPECT_EQ(window->session()->state(), SessionState::Ready);
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_TRUE(ui().Button_EffacerMemoire->isEnabled());
    EXPECT_TRUE(ui().Button_StartStop->isEnabled());

    EXPECT_TRUE(window->downloadGroupResetPending());
    ASSERT_TRUE(waitFor([&] { return ui().Label_Transfert->text() == "No download in progress"; }));
    EXPECT_FALSE(ui().Button_TransfertMemoire->isEnabled());
}

TEST_F(MemoryTest, FailedWriteIsReportedAndDestroysNothing)
{
    connectPhotometer();
    const QString folder = files.filePath("existing.dat");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(writeFile(folder + "/keep.txt", "kept"));
    const QString targets[] = {
        files.filePath("gone/memory.dat"), // a folder that does not exist
        folder, // a folder where the file should be
    };
    for (const QString& target : targets) {
        const auto errorsBefore = dialogs.errors.size();
        chooseDownloadFile(target);
        downloadToTheEnd();

        EXPECT_TRUE(ui().Label_Transfert->text().startsWith("Download failed: "))
            << ui().Label_Transfert->text().toStdString();
        ASSERT_EQ(dialogs.errors.size(), errorsBefore + 1);
        EXPECT_TRUE(dialogs.errors.last().contains(target));
        EXPECT_EQ(window->session()->state(), SessionState::Ready);
        // Nothing covers the failure up with a success later.
        EXPECT_FALSE(window->downloadGroupResetPending());
    }
    EXPECT_FALSE(QFileInfo::exists(files.filePath("gone")));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(readFile(folder + "/keep.txt"), "kept");
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList { "keep.txt" });
}

// Quitting or disconnecting during a download asks first; going on leaves no file behind.
TEST_F(MemoryTest, LeavingDuringADownloadAsksFirst)
{
    emu::EmulatorOptions options;
    options.pace = true; // about a second for the 24,000 bytes
    connectPhotometer(options);
    const QString path = files.filePath("memory.dat");
    chooseDownloadFile(path);
    window->show();
    window->Button_TransfertMemoireClick();
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Downloading; }));

    dialogs.nextAnswer = false;
    EXPECT_FALSE(window->close());
    window->Image_ConnexionClick();
    EXPECT_EQ(dialogs.questions.size(), 2);
    EXPECT_TRUE(window->session()->port()->Active());
    EXPECT_EQ(commandCount(*emulator, "$Q%"), 0);

    dialogs.nextAnswer = true;
    window->Image_ConnexionClick();
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 2000));
    ASSERT_TRUE(waitForCommand(*emulator, "$Q%"));
    runFor(200);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// After "#OK" the parameters are read again: the bar, the count and the fit check show the
// emptied memory at once (a sequence that fits used to be refused as "Out of memory" until a
// restart). The question says what is lost.
TEST_F(MemoryTest, EraseAsksWithTheRecordCountAndRereadsTheParameters)
{
    connectPhotometer();
    ASSERT_EQ(emulator->recordCount(), 3000);
    ASSERT_GT(ui().ColorProgress_OccupationMemoire->value(), 0);
    // 4:39:20 does not fit beside 3,000 records (16,747 s left) but fits an empty memory.
    ui().ZV_DureeMesures->setTime(QTime(4, 39, 20));
    window->EcrireConfiguration();
    EXPECT_FALSE(ui().Label_CapaciteMemoire->isHidden());

    dialogs.nextAnswer = false;
    ui().Button_EffacerMemoire->click();
    ASSERT_EQ(dialogs.questions.size(), 1);
    EXPECT_TRUE(dialogs.questions[0].startsWith("Data erasing|Validate memory deletion"));
    EXPECT_TRUE(dialogs.questions[0].contains("3,000 records"))
        << dialogs.questions[0].toStdString();
    EXPECT_TRUE(dialogs.questions[0].contains("NOT downloaded"));
    EXPECT_EQ(window->session()->state(), SessionState::Ready);
    EXPECT_EQ(commandCount(*emulator, "$E%"), 0);

    dialogs.nextAnswer = true;
    ui().Button_EffacerMemoire->click();
    EXPECT_EQ(window->session()->state(), SessionState::Erasing);
    EXPECT_FALSE(ui().Button_EffacerMemoire->isEnabled());
    ASSERT_TRUE(waitForCommand(*emulator, "$P?%", 2));
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), 0);
    EXPECT_EQ(window->memoryRecordCount(), 0);
    EXPECT_TRUE(ui().Label_NombreEnregistrementsMemoire->text().startsWith("0000000"));
    EXPECT_EQ(commandCount(*emulator, "$E%"), 1);

    // The reply put the photometer's stored sequence back into the pickers.
    ui().ZV_DureeMesures->setTime(QTime(4, 39, 20));
    window->EcrireConfiguration();
    EXPECT_TRUE(ui().Label_CapaciteMemoire->isHidden());
    ASSERT_TRUE(waitFor([&] {
        const auto all = emulator->commands();
        return std::any_of(
            all.begin(), all.end(), [](const std::string& c) { return c.ends_with(";16760%"); });
    }));
}

// An erase the photometer refuses, or one that leaves records, is told in the error dialog at
// once: the operator must not believe the memory empty. The memory display shows what is left.
TEST_F(MemoryTest, EraseRefusedOrIncompleteIsToldInTheErrorDialog)
{
    const struct {
        std::string reply;
        bool keeps;
        QString message;
    } cases[] = {
        { "#NO", false, "The photometer refused the erase: #NO" },
        { "#OK", true, "The memory was not emptied: 3,000 records are left after the erase" },
    };
    for (const auto& c : cases) {
        emu::EmulatorOptions options;
        options.eraseReply = c.reply;
        options.eraseKeepsMemory = c.keeps;
        connectPhotometer(options);
        const int filled = ui().ColorProgress_OccupationMemoire->value();
        dialogs.errors.clear();
        dialogs.nextAnswer = true;
        ui().Button_EffacerMemoire->click();
        ASSERT_TRUE(waitFor([&] { return !dialogs.errors.isEmpty(); }, 3000))
            << c.message.toStdString();
        EXPECT_EQ(dialogs.errors, QStringList { c.message });
        EXPECT_EQ(window->session()->state(), SessionState::Ready);
        EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), filled);
        EXPECT_EQ(window->memoryRecordCount(), 3000);
        EXPECT_TRUE(ui().Button_EffacerMemoire->isEnabled());
        window.reset();
        emulator->stop();
    }
}

// From the photometer to the plotted curve, and an erase after the download.
TEST_F(MemoryTest, DownloadedMemoryConvertsToWhatTheConverterGives)
{
    emu::EmulatorOptions options;
    options.sequences = 4;
    options.measuresPerSequence = 1500;
    connectPhotometer(options);
    const QString raw = files.filePath("night.dat");
    chooseDownloadFile(raw);
    ui().Button_TransfertMemoire->click();
    ASSERT_TRUE(waitFor([&] { return ui().Label_Transfert->text() == "Download completed !"; }));
    const std::string memory = emulator->memory();
    ASSERT_EQ(readFile(raw), bytesOf(memory));

    dialogs.nextOpenName = raw;
    ui().Button_FichierConversion->click();
    ui().Button_Conversion->click();
    ASSERT_TRUE(waitFor([&] { return ui().Button_Visualiser->isEnabled(); }));
    std::string expected;
    ASSERT_TRUE(convertRawToCsv(memory, expected).ok());
    EXPECT_EQ(readFile(files.filePath("night.csv")), bytesOf(expected));
    EXPECT_TRUE(dialogs.errors.isEmpty());

    ui().Button_Visualiser->click();
    EXPECT_TRUE(visu->isVisible());
    EXPECT_EQ(visu->data().sequences.size(), 4u);

    // The erase question knows the memory was downloaded in this session.
    ui().Button_EffacerMemoire->click();
    EXPECT_TRUE(dialogs.questions.last().contains("They were downloaded"))
        << dialogs.questions.last().toStdString();
    ASSERT_TRUE(waitForCommand(*emulator, "$E%"));
    ASSERT_TRUE(waitFor([&] { return window->memoryRecordCount() == 0; }));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), 0);
}

} // namespace
} // namespace kyrane::testing
