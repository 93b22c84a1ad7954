// Reading a recording back: its rows as the recorder writes them, the format
// told from the content, and the line of a malformed row.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/rows.h"

namespace zm4 {
namespace {

TEST(RecordingRows, WhatTheWriterWritesReadsBack) {
    for (RecordFormat format : {RecordFormat::Csv, RecordFormat::Jsonl}) {
        // The Jsonl header is empty, so there the text starts directly with a row.
        std::string text = RecordHeader(format);
        AppendReadingRow(text, format, 0.000123, 0x0BFF06, 30, 5);
        AppendReadingRow(text, format, 1.5, 0x1FFFFF, 0, 0);  // no type known
        AppendReadingRow(text, format, 2.25, 0x000000, 30, 5);
        std::istringstream in(text);
        std::vector<ReadingRow> rows;
        std::string error;
        // The comma expression stores the row and then yields true as the callback's result.
        ASSERT_TRUE(ReadRecording(
            in, [&](const ReadingRow& r) { return rows.push_back(r), true; }, error))
            << error;
        ASSERT_EQ(rows.size(), 3u);
        // Exact comparison works because 0.000123 needs no more than the six decimals a row keeps,
        // and the text parses to the same double as the literal.
        EXPECT_EQ(rows[0].seconds, 0.000123);
        EXPECT_EQ(rows[0].reading, 0x0BFF06u);
        // The value is the rounded text of the column, not the 28.1232 that the reading works out
        // to.
        EXPECT_EQ(rows[0].mm, 28.123);
        EXPECT_EQ(rows[1].reading, 0x1FFFFFu);
        EXPECT_FALSE(rows[1].mm);
        EXPECT_EQ(rows[2].seconds, 2.25);
        EXPECT_EQ(rows[2].mm, 22.5);  // 1048576 counts below the centre: 22.4999928
    }
}

TEST(RecordingRows, RowsOfEachFormatGoodAndBad) {
    struct Case {
        RecordFormat format;
        const char* line;
        bool ok;
        double seconds;
        uint32_t reading;
        // A negative number can mark the empty column because no good row in the table has a
        // negative mm.
        double mm;  // < 0: none
    };
    const RecordFormat C = RecordFormat::Csv, J = RecordFormat::Jsonl;
    // The numbers after a false are placeholders that the loop does not look at. A decimal comma
    // fails by its field count: 0,1,0BFF06,28.123 splits into four. The readings with a sign, a
    // space or 0x are six characters long, so checking the length alone would let them through. In
    // Jsonl the order of the keys, spaces and an extra key do not matter, but all three known keys
    // must be there with the right kind of value.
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
        // A reading is three bytes: six hex digits, no more, no fewer.
        {C, "0.1,FFFFFF,", true, 0.1, 0xFFFFFF, -1},
        {C, "0.1,000000,", true, 0.1, 0, -1},
        {C, "0.1,80000000,15382.000", false, 0, 0, 0},
        {C, "0.1,FFFFFFFF,", false, 0, 0, 0},
        {C, "0.1,1000000,", false, 0, 0, 0},
        {C, "0.1,BFF06,28.123", false, 0, 0, 0},
        {C, "0.1,,", false, 0, 0, 0},
        {C, "0.1,+BFF06,", false, 0, 0, 0},
        {C, "0.1, BFF06,", false, 0, 0, 0},
        {C, "0.1,0xBFF0,", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":"80000000","mm":null})", false, 0, 0, 0},
        {J, R"({"t_s":0.1,"reading":"BFF06","mm":null})", false, 0, 0, 0},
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
        // An assertion, because after a wrong verdict the row's fields mean nothing; it ends the
        // test at the first such case.
        ASSERT_EQ(ParseReadingRow(c.line, c.format, row, error), c.ok) << error;
        if (!c.ok) {
            // Each refusal must come with a reason.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(row.seconds, c.seconds);
        EXPECT_EQ(row.reading, c.reading);
        // An empty column must come back as no value, not as 0.
        if (c.mm < 0)
            EXPECT_FALSE(row.mm);
        else
            EXPECT_EQ(row.mm, c.mm);
    }
}

TEST(RecordingRows, TheFormatFromTheContentTheMmColumnAndTheLineOfAMalformedRow) {
    struct Case {
        std::string text;
        // A given type is checked against the mm column from the first row on, instead of being
        // worked out from it.
        int type;  // given, or -1: from the mm column
        bool ok;
        // Rows handed out before the end or the first malformed line.
        size_t rows;
        const char* error;    // how error() begins
        const char* warning;  // how warning() begins
        // The type known when reading stops, also after an error; -1 when no row settled it.
        int typeFound;
    };
    const std::string bom = "\xEF\xBB\xBF", head = "t_s,reading,mm\n";
    const Case cases[] = {
        {head + "0,100000,30.000\n0.1,100001,30.000\n", -1, true, 2, "", "", 1},
        {"0,100000,30.000\n\n0.1,100001,30.000\n", -1, true, 2, "", "", 1},  // no header, a blank line
        {"{\"t_s\":0,\"reading\":\"100000\",\"mm\":null}\r\n", -1, true, 1, "", "", -1},
        {"", -1, true, 0, "", "", -1},
        {head + "0,100000,30.000\n0.1,10000Z,30.000\n", -1, false, 1, "line 3: reading is not six hex digits", "", 1},
        {head + "{\"t_s\":0,\"reading\":\"100000\",\"mm\":null}\n", -1, false, 0, "line 2: ", "", -1},
        {"hello\n", -1, false, 0, "line 1: ", "", -1},
        // The byte-order mark a spreadsheet writes in front.
        {bom + head + "0,100000,30.000\n", -1, true, 1, "", "", 1},
        {bom + "{\"t_s\":0,\"reading\":\"100000\",\"mm\":85.000}\n", -1, true, 1, "", "", 2},
        {"0,100000,30.000\n" + bom + "0.1,100000,30.000\n", -1, false, 1, "line 2: ", "", 1},
        // The mm column is checked on every row, against the type of the
        // rows before or the one given.
        {head + "0,100000,\n0.1,100000,30.000\n0.2,100001,31.000\n", -1, false, 2,
         "line 4: mm 31 is not reading 100001 in mm for type 1 (25-35mm)", "", 1},
        {head + "0,0BFF06,15382.000\n", -1, false, 0,
         "line 2: mm 15382 is not reading 0BFF06 in mm for any sensor type", "", -1},
        {head + "0,100000,30.000\n0.1,100000,85.000\n", -1, false, 1, "line 3: mm 85 is not reading 100000", "", 1},
        {head + "0,100000,30.000\n", 2, false, 0, "line 2: mm 30 is not reading 100000 in mm for type 2 (65-105mm)", "",
         2},
        {head + "0,100000,\n0.1,1AAAAA,\n", 3, true, 2, "", "", 3},
        {head + "0,1AAAAA,35.000\n0.1,1AAAAA,35.0\n", -1, true, 2, "", "", 1},
        // A last line cut off while it was written: left out, the rest read.
        {head + "0,100000,30.000\n0.1,1000", -1, true, 1, "", "line 3: the last line is cut off (not three fields", 1},
        {head + "0,100000,30.000\n0.1,100000,3", -1, true, 1, "", "line 3: the last line is cut off (mm 3 is", 1},
        {head + "0,100000,30.000\n0.1", -1, true, 1, "", "line 3: the last line is cut off", 1},
        {"{\"t_s\":0,\"reading\":\"100000\",\"mm\":null}\n{\"t_s\":0.1,\"read", -1, true, 1, "",
         "line 2: the last line is cut off", -1},
        // A whole last row without its line feed is a row.
        {head + "0,100000,30.000\n0.1,100000,30.000", -1, true, 2, "", "", 1},
        // Only the last line: one that ends is malformed.
        {head + "0,100000,30.000\n0.1,1000\n", -1, false, 1, "line 3: not three fields", "", 1},
        {head + "0,100000,30.000\n0.1,1000,\n", -1, false, 1, "line 3: reading is not six hex digits", "", 1},
        {head + "0.1,1000\n0,100000,30.000", -1, false, 0, "line 2: ", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        RecordingReader reader(in, c.type);
        ReadingRow row;
        // Next returns false at the end of the input and at a malformed row alike; only error()
        // tells the two apart.
        size_t rows = 0;
        while (reader.Next(row)) ++rows;
        EXPECT_EQ(reader.error().empty(), c.ok);
        EXPECT_EQ(rows, c.rows);
        // rfind from position 0 matches only at the start. An empty expected text matches any
        // message, so the checks for an empty error and an empty warning are needed beside it.
        EXPECT_EQ(reader.error().rfind(c.error, 0), 0u) << reader.error();
        EXPECT_EQ(reader.warning().rfind(c.warning, 0), 0u) << reader.warning();
        EXPECT_EQ(reader.warning().empty(), *c.warning == '\0') << reader.warning();
        EXPECT_EQ(reader.type(), c.typeFound);
        // ReadRecording is called without a type, so cases that give one have nothing to compare
        // with here.
        if (c.type >= 0) continue;
        // ReadRecording reads the same.
        std::istringstream again(c.text);
        // The counter is used again for the second pass and must start from zero.
        rows = 0;
        std::string error, warning;
        EXPECT_EQ(ReadRecording(
                      again, [&](const ReadingRow&) { return ++rows, true; }, error, &warning),
                  c.ok);
        EXPECT_EQ(rows, c.rows);
        // Here the whole messages are compared, not just how they begin, so both ways of reading
        // must agree word for word.
        EXPECT_EQ(error, reader.error());
        EXPECT_EQ(warning, reader.warning());
    }
}

}  // namespace
}  // namespace zm4
