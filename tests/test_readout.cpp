// Sensor types and the text of a reading.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "protocol/readout.h"

namespace zm4 {
namespace {

TEST(TypeTable, RangesByCode) {
    struct Row {
        uint8_t code;
        const char* caption;
        int center;
        int halfRange;
    };
    const Row rows[] = {
        {'0', "24-26mm", 25, 1},      {'1', "25-35mm", 30, 5},      {'2', "65-105mm", 85, 20},
        {'3', "250-450mm", 350, 100}, {'4', "300-700mm", 500, 200}, {'5', "1500-2500mm", 2000, 500},
    };
    for (const Row& r : rows) {
        const int i = TypeIndexFromCode(r.code);
        ASSERT_GE(i, 0) << r.code;
        EXPECT_STREQ(TypeTable[i].caption, r.caption);
        EXPECT_EQ(TypeTable[i].center, r.center);
        EXPECT_EQ(TypeTable[i].halfRange, r.halfRange);
    }
    for (uint8_t other : {'/', '6', '9', 'p', '>', '?', '\0'}) EXPECT_EQ(TypeIndexFromCode(other), -1);
}

constexpr int NoType = -1;

struct ReadoutCase {
    uint32_t reading;
    int type;  // TypeTable index, or NoType
    const char* text;
};
void PrintTo(const ReadoutCase& c, std::ostream* os) { *os << c.text << " (type " << c.type << ')'; }

class Readout : public testing::TestWithParam<ReadoutCase> {};

TEST_P(Readout, Text) {
    const ReadoutCase& c = GetParam();
    const double center = c.type == NoType ? 0 : TypeTable[c.type].center;
    const double halfRange = c.type == NoType ? 0 : TypeTable[c.type].halfRange;
    EXPECT_EQ(DisplacementText(c.reading, center, halfRange), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Readout,
    testing::Values(
        // No type known: hexadecimal only, six digits.
        ReadoutCase{0x123456, NoType, "123456"}, ReadoutCase{41459, NoType, "00A1F3"}, ReadoutCase{0, NoType, "000000"},
        ReadoutCase{0xFFFFFF, NoType, "FFFFFF"},
        // Centre and the ends of the range.
        ReadoutCase{0x100000, 1, "100000,  30.000mm"}, ReadoutCase{0x1AAAAA, 1, "1AAAAA,  35.000mm"},
        ReadoutCase{0x055556, 1, "055556,  25.000mm"}, ReadoutCase{0x000000, 1, "000000,  22.500mm"},
        ReadoutCase{0xFFFFFF, 1, "FFFFFF, 142.500mm"},
        // Wider than eight characters, exactly eight: no blank.
        ReadoutCase{0xFFFFFF, 5, "FFFFFF,13250.010mm"}, ReadoutCase{0x000000, 5, "000000,1249.999mm"},
        ReadoutCase{0x1AAAAA, 5, "1AAAAA,2500.000mm"}, ReadoutCase{0x123456, 0, "123456,  25.207mm"},
        ReadoutCase{0x000000, 0, "000000,  23.500mm"},
        ReadoutCase{0x0FFFFF, 0, "0FFFFF,  25.000mm"},  // just below the centre
        ReadoutCase{0x100000, 2, "100000,  85.000mm"}, ReadoutCase{0xFFFFFF, 2, "FFFFFF, 535.000mm"},
        ReadoutCase{0x1AAAAA, 3, "1AAAAA, 450.000mm"}, ReadoutCase{0xFFFFFF, 3, "FFFFFF,2600.002mm"},
        ReadoutCase{0x055556, 4, "055556, 300.000mm"}, ReadoutCase{0xFFFFFF, 4, "FFFFFF,5000.004mm"},
        // The reading of each type that comes nearest to a point where the
        // third decimal flips: 3.6e-8 mm above or below x.xxx5.
        ReadoutCase{0x0019F2, 0, "0019F2,  23.510mm"}, ReadoutCase{0x0005BD, 1, "0005BD,  22.510mm"},
        ReadoutCase{0x000170, 2, "000170,  55.010mm"}, ReadoutCase{0x001590, 3, "001590, 200.790mm"},
        ReadoutCase{0x001088, 4, "001088, 201.210mm"}, ReadoutCase{0x000F3D, 5, "000F3D,1252.790mm"}));

TEST(Millimetres, CentreAndHalfRange) {
    // 699050 counts either side of 0x100000 are one half range.
    for (const SensorType& t : TypeTable) {
        SCOPED_TRACE(t.caption);
        EXPECT_DOUBLE_EQ(Millimetres(0x100000, t.center, t.halfRange), t.center);
        EXPECT_NEAR(Millimetres(0x100000 + 699050, t.center, t.halfRange), t.center + t.halfRange, 1e-9);
        EXPECT_NEAR(Millimetres(0x100000 - 699050, t.center, t.halfRange), t.center - t.halfRange, 1e-9);
    }
}

// The ends of the 24-bit range, and values wider than a reading, against
// centre + (reading - 1048576) * half range / 699050 worked out in 64-bit
// integers: the difference never overflows.
TEST(Millimetres, TheRangesEndsAndWiderValues) {
    for (const SensorType& t : TypeTable) {
        SCOPED_TRACE(t.caption);
        for (const uint32_t r : {0x000000u, 0x000001u, 0x0FFFFFu, 0x100000u, 0xFFFFFEu, 0xFFFFFFu, 0x1000000u,
                                 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(r);
            const int64_t counts = static_cast<int64_t>(r) - 1048576;
            const int64_t whole = counts * t.halfRange / 699050, rest = counts * t.halfRange % 699050;
            const double expected = static_cast<double>(t.center + whole) + static_cast<double>(rest) / 699050.0;
            const double mm = Millimetres(r, t.center, t.halfRange);
            EXPECT_NEAR(mm, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
        }
    }
}

}  // namespace
}  // namespace zm4
