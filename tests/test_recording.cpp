// The rows of a recording (record/rows.h) and the buffered writer.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "protocol/rows.h"

namespace zm4::test {
namespace {

// A locale with a decimal comma where the machine has one: no row may follow it.
class RecordingTest : public ::testing::Test {
protected:
    // LC_NUMERIC belongs to the whole process and decides which decimal mark printf and strtod
    // use. On a machine without this locale setlocale returns null and changes nothing, so the
    // tests still run, only with a decimal point. The other categories stay as they are.
    void SetUp() override { std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); }
    void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }
};

TEST_F(RecordingTest, RowsOfBothFormatsWithAndWithoutAType) {
    struct Row {
        RecordFormat format;
        double seconds;
        uint32_t reading;
        double center, halfRange;
        const char* text;
    };
    // Half the range spans 699050 counts around 0x100000. Reading 0BFF06 is 262394 counts below
    // it, so for 30 and 5 the mm are 30 - 262394 * 5 / 699050 = 28.123. A half range of 0 stands
    // for no type and leaves the column empty, or null in Jsonl.
    const Row rows[] = {
        {RecordFormat::Csv, 0.000123, 0x0BFF06, 30, 5, "0.000123,0BFF06,28.123\n"},
        {RecordFormat::Jsonl, 0.000123, 0x0BFF06, 30, 5, "{\"t_s\":0.000123,\"reading\":\"0BFF06\",\"mm\":28.123}\n"},
        // No type known: the reading alone.
        {RecordFormat::Csv, 0.000123, 0x0BFF06, 0, 0, "0.000123,0BFF06,\n"},
        {RecordFormat::Jsonl, 0.000123, 0x0BFF06, 0, 0, "{\"t_s\":0.000123,\"reading\":\"0BFF06\",\"mm\":null}\n"},
        // Rounding: 1.23456789 s, and 22.4999928 mm at the bottom of the range.
        {RecordFormat::Csv, 1.23456789, 0x000000, 30, 5, "1.234568,000000,22.500\n"},
        {RecordFormat::Jsonl, 2.0000005, 0x1FFFFF, 2000, 500,
         "{\"t_s\":2.000001,\"reading\":\"1FFFFF\",\"mm\":2750.000}\n"},
        {RecordFormat::Csv, 3600.5, 0x123456, 85, 20, "3600.500000,123456,89.133\n"},
    };
    for (const Row& r : rows) {
        // Text already in the string must survive, since rows are appended to it.
        std::string out = "before\n";
        AppendReadingRow(out, r.format, r.seconds, r.reading, r.center, r.halfRange);
        EXPECT_EQ(out, std::string("before\n") + r.text) << r.text;
    }
    EXPECT_EQ(RecordHeader(RecordFormat::Csv), "t_s,reading,mm\n");
    EXPECT_EQ(RecordHeader(RecordFormat::Jsonl), "");
}

TEST_F(RecordingTest, WriterPutsEveryRowInTheFileAndCountsIt) {
    // The process id keeps runs at the same time off each other's file.
    const std::string path = ::testing::TempDir() + "zm4_recording_" + std::to_string(::getpid()) + ".csv";
    uint64_t bytes = 0;
    {
        ReadingWriter writer(path, RecordFormat::Csv);
        ASSERT_TRUE(writer.ok()) << writer.error();
        writer.SetRange(30, 5);
        ASSERT_TRUE(writer.WriteHeader());
        // Enough rows to pass the writer's buffer more than once.
        for (uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(writer.Add(i * 0.001, 0x100000 + i));
        ASSERT_TRUE(writer.Close()) << writer.error();
        EXPECT_EQ(writer.rows(), 20000u);
        // Taken after Close, when buffered rows are in the file, so it can be compared with the
        // size read back.
        bytes = writer.bytes();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    std::remove(path.c_str());
    EXPECT_EQ(text.size(), bytes);
    // The header is 15 bytes and the first row 23, together 38.
    EXPECT_EQ(text.substr(0, 38), "t_s,reading,mm\n0.000000,100000,30.000\n");
    // Row 19999 holds 0x100000 + 0x4E1F, which is 30 + 19999 * 5 / 699050 = 30.143 mm. The leading
    // line feed shows that the row before it ended whole.
    EXPECT_EQ(text.substr(text.size() - 25), "\n19.999000,104E1F,30.143\n");
}

TEST_F(RecordingTest, AFailedWriteKeepsItsReason) {
    // Linux opens /dev/full like any file but refuses each write for lack of space, so the failure
    // first shows at the flush and not at the open.
    ReadingWriter writer("/dev/full", RecordFormat::Jsonl);
    ASSERT_TRUE(writer.ok()) << writer.error();
    EXPECT_TRUE(writer.Add(0.0, 0x100000));  // buffered only
    EXPECT_FALSE(writer.Flush());
    EXPECT_EQ(writer.error(), "No space left on device");
    EXPECT_FALSE(writer.Add(0.1, 0x100000)) << "a failed writer takes nothing more";
    // Close reports the earlier failure too, so a caller that checks only Close still learns of
    // it.
    EXPECT_FALSE(writer.Close());

    ReadingWriter missing("/nonexistent-dir/x.csv", RecordFormat::Csv);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zm4::test
