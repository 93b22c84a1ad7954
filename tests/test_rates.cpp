// Rate texts and the line-status text.
#include <clocale>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "protocol/rates.h"
#include "protocol/readout.h"
#include "serial/line_status.h"

namespace zm4 {
namespace {

TEST(BaudTable, TwelveTextsGiveTheirRates) {
    struct Row {
        const char* text;
        uint32_t rate;
    };
    const Row expected[BaudCount] = {
        {"9600", 9600},       {"19200", 19200},   {"38.4k", 38400},   {"57.6k", 57600},
        {"115.2k", 115200},   {"230.4k", 230400}, {"460.8k", 460800}, {"921.6k", 921600},
        {"1843.2k", 1843200}, {"312.5k", 312500}, {"625k", 625000},   {"1250k", 1250000},
    };
    for (int i = 0; i < BaudCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(BaudTable[i].text, expected[i].text);
        EXPECT_EQ(BaudTable[i].rate, expected[i].rate);
        // The list texts are lower case: both ways of reading them agree.
        EXPECT_EQ(BaudFromText(expected[i].text, false), expected[i].rate);
        EXPECT_EQ(BaudFromText(expected[i].text, true), expected[i].rate);
    }
}

// A rate a user writes: one of the twelve, whole, in bit/s or in thousands.
TEST(BaudIndexFromText, TakesTheTwelveInEverySpellingAndNothingElse) {
    struct Row {
        const char* text;
        int index;  // -1: refused
    };
    const Row rows[] = {
        {"9600", 0},
        {"9.6k", 0},
        {"9.6K", 0},
        {"19200", 1},
        {"19.2k", 1},
        {"38.4k", 2},
        {"38400", 2},
        {"57.6k", 3},
        {"115.2k", 4},
        {"115200", 4},
        {"230.4k", 5},
        {"460.8k", 6},
        {"921.6k", 7},
        {"921.6K", 7},
        {"921600", 7},
        {"921.600k", 7},
        {"921600.0", 7},
        {"1843.2k", 8},
        {"1843200", 8},
        {"312.5k", 9},
        {"312500", 9},
        {"625k", 10},
        {"625000", 10},
        {"1250k", 11},
        {"1250.0k", 11},
        {"1250000", 11},
        {"0009600", 0},
        // Not one of the twelve, or not a whole number of bit/s.
        {"921.6", -1},
        {"12345", -1},
        {"921", -1},
        {"0", -1},
        {"921.6001k", -1},
        {"921600.5", -1},
        {"4294967295", -1},
        {"99999999999999999999", -1},
        // Not only the number.
        {"", -1},
        {"-1", -1},
        {"+9600", -1},
        {" 9600", -1},
        {"9600 ", -1},
        {"9600bps", -1},
        {"921.6kk", -1},
        {"k", -1},
        {".6k", -1},
        {"921.k", -1},
        {"9.6e3", -1},
        {"fast", -1},
        {"0x2580", -1},
        {"9600\n", -1},
    };
    for (const Row& row : rows) EXPECT_EQ(BaudIndexFromText(row.text), row.index) << '"' << row.text << '"';
}

TEST(BaudIndexFromText, TheRefusalListsTheTwelveAscending) {
    EXPECT_EQ(BaudChoicesText(),
              "9600, 19200, 38.4k, 57.6k, 115.2k, 230.4k, 312.5k, 460.8k, 625k, 921.6k, 1250k, 1843.2k");
}

struct RateCase {
    std::string text;
    bool upperK;
    uint32_t rate;
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << '"' << c.text.substr(0, 40) << (c.text.size() > 40 ? "...\"" : "\"") << (c.upperK ? " K" : " k");
}

class BaudFromTextCase : public testing::TestWithParam<RateCase> {};

TEST_P(BaudFromTextCase, Reads) {
    const RateCase& c = GetParam();
    EXPECT_EQ(BaudFromText(c.text, c.upperK), c.rate) << '"' << c.text << '"';
}

const std::string Zeros300(300, '0');
const std::string Zeros400(400, '0');

INSTANTIATE_TEST_SUITE_P(
    Texts, BaudFromTextCase,
    testing::Values(
        // The product is rounded to a double before truncating (38399 otherwise).
        RateCase{"38.4k", false, 38400}, RateCase{"1843.2k", false, 1843200}, RateCase{"625k", true, 625000},
        RateCase{"9600", true, 9600},
        // Upper-case K only where the caller accepts it.
        RateCase{"115.2K", true, 115200}, RateCase{"115.2K", false, 115}, RateCase{"115.2k", false, 115200},
        // No number in front.
        RateCase{"abc", true, 0}, RateCase{"", true, 0}, RateCase{"k", true, 0}, RateCase{"   ", true, 0},
        RateCase{".", true, 0}, RateCase{"-", true, 0}, RateCase{"+-5", true, 0}, RateCase{"e5", true, 0},
        // Only decimal numbers: no hexadecimal, infinity or NaN forms.
        RateCase{"0x10", true, 0}, RateCase{"inf", true, 0}, RateCase{"nan", true, 0},
        // Blanks, signs, points, text after the number.
        RateCase{" \t\n\v\f\r9600", true, 9600}, RateCase{"+9600", true, 9600}, RateCase{"9600 baud", true, 9600},
        RateCase{"38.4 k", true, 38}, RateCase{".5k", true, 500}, RateCase{"5.k", true, 5000},
        RateCase{"19200.99", true, 19200}, RateCase{"1.2.3k", true, 1}, RateCase{"00009600", true, 9600},
        // Exponent forms; an "e" without digits is not part of the number.
        RateCase{"9.6e3", true, 9600}, RateCase{"96E2", true, 9600}, RateCase{"9.6e+3", true, 9600},
        RateCase{"96000e-1", true, 9600}, RateCase{"1e3k", true, 1000000}, RateCase{"1e", true, 1},
        RateCase{"1e+", true, 1}, RateCase{"1ek", true, 1},
        // Truncation toward zero, then the low 32 bits (two's complement).
        RateCase{"-0.9", true, 0}, RateCase{"-1", true, 4294967295u}, RateCase{"-1.9", true, 4294967295u},
        RateCase{"-1k", true, 4294966296u}, RateCase{"4294967295.9", true, 4294967295u},
        RateCase{"4294967296", true, 0}, RateCase{"4294967297", true, 1}, RateCase{"2e9k", true, 2840207360u},
        RateCase{"1e20", true, 1661992960u}, RateCase{"-1e10", true, 2884901888u},
        // Read as a double first: 2^64 + 5 rounds to 2^64.
        RateCase{"18446744073709551621", true, 0},
        // Out of the double range: infinity and underflow both read as 0.
        RateCase{"1e400", true, 0}, RateCase{"-1e400", true, 0}, RateCase{"1e-400", true, 0},
        RateCase{"1.7e308k", true, 0}, RateCase{"1e99999999999999999999", true, 0},
        // Long mantissas: the range is decided by the whole number, not the exponent alone.
        RateCase{"0." + Zeros300 + "1e310", true, 1000000000}, RateCase{"1" + Zeros400 + "e-395", true, 100000},
        RateCase{"1" + Zeros400, true, 0}));

TEST(BaudFromText, DoesNotFollowTheProcessLocale) {
    // The window toolkit sets the locale from the environment; a German
    // user's decimal comma must not turn "921.6k" into 921000.
    struct Restore {
        std::string saved = std::setlocale(LC_ALL, nullptr);
        ~Restore() { std::setlocale(LC_ALL, saved.c_str()); }
    } restore;
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    EXPECT_EQ(BaudFromText("921.6k", true), 921600u);
    EXPECT_EQ(BaudFromText("1843.2k", false), 1843200u);
    EXPECT_EQ(BaudFromText("9.6e3", false), 9600u);
    EXPECT_EQ(DisplacementText(0x123456, 25, 1), "123456,  25.207mm");
    EXPECT_EQ(DisplacementText(0xFFFFFF, 2000, 500), "FFFFFF,13250.010mm");
}

TEST(CommStatusText, ShowsFourErrorBits) {
    struct Row {
        uint32_t errors;
        const char* text;
    };
    const Row rows[] = {
        {0x00, "-----"},
        {0x1F, "bfoO-"},
        {0x04, "-----"},
        {0x0A, "-fo--"},
        {0x10, "b----"},
        {0x08, "-f---"},
        {0x02, "--o--"},
        {0x01, "---O-"},
        {0x0B, "-foO-"},
        // Parity and everything above the low five bits is not shown.
        {0xE4, "-----"},
        {0xFFFFFF00, "-----"},
        {0xFFFFFFFF, "bfoO-"},
        {0x1E0, "-----"},
    };
    for (const Row& r : rows) EXPECT_EQ(CommStatusText(r.errors), r.text) << std::hex << r.errors;
}

}  // namespace
}  // namespace zm4
