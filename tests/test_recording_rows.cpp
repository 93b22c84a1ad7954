// Reading a recording back: its rows as the recorder writes them, the format
// told from the content, and the line of a malformed row.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "record/rows.h"

namespace zm4 {
namespace {

TEST(RecordingRows, WhatTheWriterWritesReadsBack) {
    for (RecordFormat format : {RecordFormat::Csv, RecordFormat::Jsonl}) {
        std::string text = RecordHeader(format);
        AppendReadingRow(text, format, 0.000123, 0x0BFF06, 30, 5);
        AppendReadingRow(text, format, 1.5, 0x1FFFFF, 0, 0);  // no type known
        AppendReadingRow(text, format, 2.25, 0x000000, 2000, 500);
        std::istringstream in(text);
        std::vector<ReadingRow> rows;
        std::string error;
        ASSERT_TRUE(ReadRecording(
            in, [&](const ReadingRow& r) { return rows.push_back(r), true; }, error))
            << error;
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].seconds, 0.000123);
        EXPECT_EQ(rows[0].reading, 0x0BFF06u);
        EXPECT_EQ(rows[0].mm, 28.123);
        EXPECT_EQ(rows[1].reading, 0x1FFFFFu);
        EXPECT_FALSE(rows[1].mm);
        EXPECT_EQ(rows[2].seconds, 2.25);
        EXPECT_EQ(rows[2].mm, 1249.999);  // 1048576 counts below the centre
    }
}

TEST(RecordingRows, RowsOfEachFormatGoodAndBad) {
    struct Case {
        RecordFormat format;
        const char* line;
        bool ok;
        double seconds;
        uint32_t reading;
        double mm;  // < 0: none
    };
    const RecordFormat C = RecordFormat::Csv, J = RecordFormat::Jsonl;
    const Case cases[] = {
        {C, "0.012345,0BFF06,28.123", true, 0.012345, 0x0BFF06, 28.123},
        {C, "0.012345,0bff06,28.123\r", true, 0.012345, 0x0BFF06, 28.123},
        {C, "1,100000,", true, 1, 0x100000, -1},
        {C, "0.1,0BFF06", false, 0, 0, 0},
        {C, "0.1,0BFF06,28.1,9", false, 0, 0, 0},
        {C, "0,1,0BFF06,28.123", false, 0, 0, 0},  // a decimal comma
        {C, "x,0BFF06,28.1", false, 0, 0, 0},
        {C, "0.1,0BFG06,28.1", false, 0, 0, 0},
        {C, "0.1,0BFF06,28.1mm", false, 0, 0, 0},
        {C, "", false, 0, 0, 0},
        {J, R"({"t_s":0.012345,"reading":"0BFF06","mm":28.123})", true, 0.012345, 0x0BFF06, 28.123},
        {J, R"({ "mm": null, "reading": "100000", "t_s": 3 })", true, 3, 0x100000, -1},
        {J, R"({"t_s":0.1,"reading":"0BFF06","mm":28.1,"note":"x"})", true, 0.1, 0x0BFF06, 28.1},
        {J, R"({"t_s":0.1,"reading":"0BFF06"})", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":0,"mm":1})", false, 0, 0, 0},
        {J, R"({"t_s":"0.1","reading":"0BFF06","mm":1})", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":"0BFF06","mm":1)", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":"0BFF06","mm":1}x)", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":"0BFF06","mm":nul})", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ReadingRow row;
        std::string error;
        ASSERT_EQ(ParseReadingRow(c.line, c.format, row, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(row.seconds, c.seconds);
        EXPECT_EQ(row.reading, c.reading);
        if (c.mm < 0)
            EXPECT_FALSE(row.mm);
        else
            EXPECT_EQ(row.mm, c.mm);
    }
}

TEST(RecordingRows, TheFormatFromTheContentAndTheLineOfAMalformedRow) {
    struct Case {
        const char* text;
        bool ok;
        size_t rows;
        const char* error;
    };
    const Case cases[] = {
        {"t_s,reading,mm\n0,100000,30.000\n0.1,100001,30.000\n", true, 2, ""},
        {"0,100000,30.000\n\n0.1,100001,30.000\n", true, 2, ""},  // no header, a blank line
        {"{\"t_s\":0,\"reading\":\"100000\",\"mm\":null}\r\n", true, 1, ""},
        {"", true, 0, ""},
        {"t_s,reading,mm\n0,100000,30.000\n0.1,10000Z,30.000\n", false, 1, "line 3: reading is not hex"},
        {"t_s,reading,mm\n{\"t_s\":0,\"reading\":\"100000\",\"mm\":null}\n", false, 0, "line 2: "},
        {"hello\n", false, 0, "line 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        size_t rows = 0;
        std::string error;
        EXPECT_EQ(ReadRecording(
                      in, [&](const ReadingRow&) { return ++rows, true; }, error),
                  c.ok);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
}  // namespace zm4
