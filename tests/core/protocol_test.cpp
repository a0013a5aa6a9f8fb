#include "protocol.h"
#include "sequence.h"

#include <gtest/gtest.h>

#include <string>

using namespace kyrane;

TEST(ConnectionReply, OnlySecondCharacterCounts)
{
    const struct {
        std::string frame;
        bool accepted;
    } cases[] = {
        { "$#", true },
        { "?#anything", true },
        { "$##", true },
        { "#", false },
        { "", false },
        { "#$", false },
        { "$$#", false },
        { "$ #", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isConnectionReply(c.frame), c.accepted) << '"' << c.frame << '"';
}

// The identity is taken only from a reply that looks like one: noise never names a station.
TEST(IdentityReply, OnlyTheDocumentedFormOrABareNumberIsAnIdentity)
{
    const struct {
        std::string frame;
        std::string identity; // empty: not an identity
    } cases[] = {
        { "$I1704-0003", "0003" },
        { "$I1704-9999", "9999" },
        { "42", "0042" },
        { "0042", "0042" },
        { "7", "0007" },
        // Positions 8..11 used to be taken whatever surrounded them.
        { "$I1704-0003 and more", "" },
        { "$I1704-00", "" },
        { "$I1704-", "" },
        { "$I1704-00a3", "" },
        { "$I17O4-0003", "" },
        { "$X1704-0003", "" },
        { "$I1704+0003", "" },
        { "k@Z}q!8x0042", "" },
        { "12345", "" },
        { " 42", "" },
        { "$I", "" },
        { "", "" },
        { std::string("\x01\x02", 2), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const IdentityReply r = parseIdentityReply(c.frame);
        EXPECT_EQ(r.ok(), !c.identity.empty());
        EXPECT_EQ(r.identity, c.identity);
        if (!r.ok()) {
            EXPECT_TRUE(r.error.starts_with("Unreadable identity reply: \"")) << r.error;
        }
    }
    // What came is named, its control bytes escaped.
    EXPECT_EQ(parseIdentityReply(std::string("#N\x01", 3)).error,
        "Unreadable identity reply: \"#N\\x01\"");
}

TEST(IdentityWrite, SendsTheWholeNumberTyped)
{
    const struct {
        std::string typed;
        std::string frame;
    } cases[] = {
        { "4", "$I1704-0004%" },
        { " 4  ", "$I1704-0004%" },
        { "0004", "$I1704-0004%" },
        { "1234", "$I1704-1234%" },
        { "12", "$I1704-0012%" },
        { "6", "$I1704-0006%" },
        { "0", "$I1704-0000%" },
        // Nothing usable: nothing is sent.
        { "", "" },
        { "    ", "" },
        { "12345", "" },
        { "4a", "" },
        { "1 2", "" },
        { "-1", "" },
        { "+1", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.typed + '"');
        const std::string frame = identityWriteFrame(c.typed);
        EXPECT_EQ(frame, c.frame);
        if (!frame.empty()) {
            EXPECT_EQ(frame.size(), 12u);
        }
    }
}

TEST(ConfigurationFrame, WorkedExampleByteForByte)
{
    const SequenceSettings s { 2017, 5, 12, 21 * 3600 + 30 * 60, 7200 };
    const std::string frame = configurationFrame(s);
    const unsigned char expected[] = { 0x24, 0x50, 0x31, 0x37, 0x30, 0x35, 0x31, 0x32, 0x40, 0x32,
        0x31, 0x33, 0x30, 0x30, 0x30, 0x3B, 0x30, 0x37, 0x32, 0x30, 0x30, 0x25, 0x0D, 0x0A };
    EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(frame, "$P170512@213000;07200%\r\n");
}

TEST(ConfigurationFrame, FieldFormats)
{
    EXPECT_EQ(FormatFrameDate(2000, 1, 1), "000101");
    EXPECT_EQ(FormatFrameDate(1999, 12, 31), "991231");
    EXPECT_EQ(FormatFrameDate(2099, 2, 9), "990209");
    EXPECT_EQ(FormatFrameTime(0), "000000");
    EXPECT_EQ(FormatFrameTime(9 * 3600 + 5 * 60 + 7), "090507");
    EXPECT_EQ(FormatFrameTime(86399), "235959");
    EXPECT_EQ(FormatFrameDuration(0), "00000");
    EXPECT_EQ(FormatFrameDuration(7200), "07200");
    EXPECT_EQ(FormatFrameDuration(86399), "86399");

    // The extremes of the pickers still give a 24-byte frame.
    for (const SequenceSettings& s : { SequenceSettings { 2000, 1, 1, 0, 0 },
             SequenceSettings { 1999, 12, 31, 86399, 86399 } }) {
        const std::string frame = configurationFrame(s);
        EXPECT_EQ(frame.size(), 24u) << frame;
    }
}

TEST(ParametersReply, WorkedExampleFillsEverything)
{
    const ParametersReply r = parseParametersReply("$P170512@213000;07200;0123456");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.stepsDone, ParametersReply::Complete);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.year, 2017);
    EXPECT_EQ(r.month, 5);
    EXPECT_EQ(r.day, 12);
    EXPECT_EQ(r.startSecondsOfDay, 21 * 3600 + 30 * 60);
    EXPECT_EQ(r.durationSeconds, 7200);
    EXPECT_EQ(SecondsToText(r.durationSeconds), "02:00:00");
    EXPECT_EQ(r.recordCountText, "0123456");
    EXPECT_EQ(r.recordCount, 123456);

    // What the window shows from it.
    EXPECT_EQ(endLabelText(r.startSecondsOfDay, r.durationSeconds), "(End 23:30:00 UT)");
    const MemoryEstimate e = estimateMemory(r.recordCountText, r.recordCount);
    EXPECT_EQ(e.barPosition, 123456);
    EXPECT_EQ(e.barMaximum, 1677700);
    EXPECT_EQ(e.remainingText, "04:19:02");
    EXPECT_EQ(e.recordsText, "0123456(00:20:34)");
}

TEST(ParametersReply, FieldsAreDecimalAndSeparatorsAreNotExamined)
{
    // Leading zeros with 8 and 9 must not be taken for octal; positions 1-2, 9, 16, 22 and
    // everything after 29 are ignored; the year is 2000 + its two digits.
    const ParametersReply r = parseParametersReply("xx990809Z080959X00089Y0000089 trailing");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.year, 2099);
    EXPECT_EQ(r.month, 8);
    EXPECT_EQ(r.day, 9);
    EXPECT_EQ(r.startSecondsOfDay, 8 * 3600 + 9 * 60 + 59);
    EXPECT_EQ(r.durationSeconds, 89);
    EXPECT_EQ(r.recordCount, 89);
    EXPECT_EQ(r.recordCountText, "0000089");

    EXPECT_TRUE(parseParametersReply("$P160229@235959;86399;1677700").ok()); // leap day
}

TEST(ParametersReply, InvalidFieldStopsReadingAndKeepsEarlierSteps)
{
    const std::string prefix = "Unreadable parameters reply: ";
    const struct {
        const char* frame;
        int stepsDone;
        std::string error;
    } cases[] = {
        { "$P170431@213000;07200;0123456", ParametersReply::None, "invalid day \"170431\"" },
        { "$P170229@213000;07200;0123456", ParametersReply::None, "invalid day \"170229\"" },
        { "$P171301@213000;07200;0123456", ParametersReply::None, "invalid day \"171301\"" },
        { "$P170000@213000;07200;0123456", ParametersReply::None, "invalid day \"170000\"" },
        { "$P17O512@213000;07200;0123456", ParametersReply::None, "invalid day \"17O512\"" },
        { "$P17 512@213000;07200;0123456", ParametersReply::None, "invalid day \"17 512\"" },
        { "$P1705", ParametersReply::None, "invalid day \"1705\"" },
        { "$P", ParametersReply::None, "the day is missing" },
        { "", ParametersReply::None, "the day is missing" },
        { "$P170512@250000;07200;0123456", ParametersReply::Day, "invalid start time \"250000\"" },
        { "$P170512@240000;07200;0123456", ParametersReply::Day, "invalid start time \"240000\"" },
        { "$P170512@216000;07200;0123456", ParametersReply::Day, "invalid start time \"216000\"" },
        { "$P170512@213060;07200;0123456", ParametersReply::Day, "invalid start time \"213060\"" },
        { "$P170512@-13000;07200;0123456", ParametersReply::Day, "invalid start time \"-13000\"" },
        { "$P170512@213", ParametersReply::Day, "invalid start time \"213\"" },
        { "$P170512@", ParametersReply::Day, "the start time is missing" },
        { "$P170512@213000;86400;0123456", ParametersReply::Start, "invalid duration \"86400\"" },
        { "$P170512@213000;99999;0123456", ParametersReply::Start, "invalid duration \"99999\"" },
        { "$P170512@213000;07a00;0123456", ParametersReply::Start, "invalid duration \"07a00\"" },
        { "$P170512@213000; 7200;0123456", ParametersReply::Start, "invalid duration \" 7200\"" },
        { "$P170512@213000;0720", ParametersReply::Start, "invalid duration \"0720\"" },
        { "$P170512@213000;", ParametersReply::Start, "the duration is missing" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const ParametersReply r = parseParametersReply(c.frame);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.stepsDone, c.stepsDone);
        EXPECT_EQ(r.error, prefix + c.error);
        // Earlier steps keep their values, later ones stay untouched.
        if (c.stepsDone >= ParametersReply::Day) {
            EXPECT_EQ(r.year, 2017);
            EXPECT_EQ(r.month, 5);
            EXPECT_EQ(r.day, 12);
        } else {
            EXPECT_EQ(r.year, 0);
        }
        EXPECT_EQ(r.startSecondsOfDay, c.stepsDone >= ParametersReply::Start ? 77400 : 0);
        EXPECT_EQ(r.durationSeconds, 0);
        EXPECT_EQ(r.recordCount, 0);
        EXPECT_TRUE(r.recordCountText.empty());
    }
}

// The count is seven digits, like the other fields; anything else used to read as an empty
// memory, which a download then wrote over an existing file.
TEST(ParametersReply, RecordCountIsSevenDigitsOrTheReplyIsUnreadable)
{
    const struct {
        const char* frame;
        std::string text; // as received
        int count; // -1: unreadable
    } cases[] = {
        { "$P170512@213000;07200;0000000", "0000000", 0 },
        { "$P170512@213000;07200;0003000", "0003000", 3000 },
        { "$P170512@213000;07200;9999999", "9999999", 9999999 },
        { "$P170512@213000;07200;0003000 and more", "0003000", 3000 },
        { "$P170512@213000;07200;0003O00", "0003O00", -1 },
        { "$P170512@213000;07200;00 3000", "00 3000", -1 },
        { "$P170512@213000;07200;-000001", "-000001", -1 },
        { "$P170512@213000;07200;+003000", "+003000", -1 },
        { "$P170512@213000;07200;abcdefg", "abcdefg", -1 },
        { "$P170512@213000;07200;012", "012", -1 },
        { "$P170512@213000;07200;", "", -1 },
        { "$P170512@213000;07200", "", -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const ParametersReply r = parseParametersReply(c.frame);
        EXPECT_EQ(r.recordCountText, c.text);
        // The sequence before the count stays usable either way.
        EXPECT_GE(r.stepsDone, ParametersReply::Duration);
        EXPECT_EQ(r.durationSeconds, 7200);
        if (c.count >= 0) {
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.recordCount, c.count);
            continue;
        }
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.stepsDone, ParametersReply::Duration);
        EXPECT_EQ(r.recordCount, 0);
        EXPECT_EQ(r.error,
            c.text.empty()
                ? "Unreadable parameters reply: the record count is missing"
                : "Unreadable parameters reply: invalid record count \"" + c.text + "\"");
    }
    // Bytes that are not text are named, not copied into the message.
    EXPECT_EQ(parseParametersReply(std::string("$P170512@213000;07200;00\x9A\x9B"
                                               "000",
                                       29))
                  .error,
        "Unreadable parameters reply: invalid record count \"00\\x9A\\x9B000\"");
}

TEST(Calendar, ValidDates)
{
    const struct {
        int year, month, day;
        bool valid;
    } cases[] = {
        { 2017, 5, 12, true },
        { 2017, 4, 30, true },
        { 2017, 4, 31, false },
        { 2017, 12, 31, true },
        { 2017, 1, 31, true },
        { 2017, 0, 1, false },
        { 2017, 13, 1, false },
        { 2017, 6, 0, false },
        { 2017, 2, 28, true },
        { 2017, 2, 29, false },
        { 2016, 2, 29, true },
        { 2000, 2, 29, true },
        { 1900, 2, 29, false },
        { 2100, 2, 29, false },
        { 2099, 2, 29, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidDate(c.year, c.month, c.day), c.valid)
            << c.year << '-' << c.month << '-' << c.day;
}
