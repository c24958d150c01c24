/*
 * Tests the AER text parsers. parseAerFile must keep each counter line in file order with the
 * file's total and accept a last line without a newline. It must accept the largest 64-bit count
 * and refuse damaged text with a reason. parseAerTotal must take exactly one decimal count.
 */
#include "pcie/aer.h"

#include <gtest/gtest.h>

namespace pcie {
namespace {

TEST(ParseAerFile, KernelText) {
    const std::string text =
        "RxErr 3\nBadTLP 0\nBadDLLP 1\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\nHeaderOF 0\n"
        "cor_bit[5] 2\nTOTAL_ERR_COR 6\n";
    const auto f = parseAerFile(text, AerSeverity::Correctable);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->total, 6u);
    // The total line is not one of the counters: nine counter lines come before it, so counters
    // has nine entries in file order.
    ASSERT_EQ(f->counters.size(), 9u);
    EXPECT_EQ(f->counters[0], (std::pair<std::string, uint64_t>{"RxErr", 3}));
    EXPECT_EQ(f->counters[8], (std::pair<std::string, uint64_t>{"cor_bit[5]", 2}));
    // The largest count, and a last line without its newline.
    const auto big = parseAerFile("TLP 18446744073709551615\nTOTAL_ERR_FATAL 1", AerSeverity::Fatal);
    ASSERT_TRUE(big);
    // 18446744073709551615 is UINT64_MAX and is accepted; one more is refused as an overflow in
    // the damaged cases below.
    EXPECT_EQ(big->counters[0].second, UINT64_MAX);
}

TEST(ParseAerFile, RefusesDamagedText) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Each text is parsed as correctable, so a TOTAL_ERR_FATAL line is another file's total; every
    // case must fail and leave a non-empty reason.
    const Case cases[] = {
        {"empty", ""},
        {"cut before the total", "RxErr 3\nBadTLP 0\n"},
        {"cut inside the total", "RxErr 3\nTOTAL_ERR_C"},
        {"another file's total", "RxErr 3\nTOTAL_ERR_FATAL 3\n"},
        {"text after the total", "RxErr 3\nTOTAL_ERR_COR 3\nRxErr 4\n"},
        {"repeated counter", "RxErr 3\nRxErr 4\nTOTAL_ERR_COR 7\n"},
        {"count overflows", "RxErr 18446744073709551616\nTOTAL_ERR_COR 0\n"},
        {"negative count", "RxErr -1\nTOTAL_ERR_COR 0\n"},
        {"hexadecimal count", "RxErr 0x3\nTOTAL_ERR_COR 3\n"},
        {"no count", "RxErr\nTOTAL_ERR_COR 0\n"},
        {"two counts", "RxErr 1 2\nTOTAL_ERR_COR 1\n"},
        {"blank line", "RxErr 1\n\nTOTAL_ERR_COR 1\n"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(parseAerFile(c.text, AerSeverity::Correctable, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(ParseAerTotal, OneDecimalCount) {
    EXPECT_EQ(parseAerTotal("0\n"), 0u);
    EXPECT_EQ(parseAerTotal("42"), 42u);
    // One trailing newline is allowed, but an empty text, a bare newline, a second newline, a
    // sign, a space or a letter is not.
    for (const char* bad : {"", "\n", "4 2\n", "-1\n", "12\n\n", "x\n"}) EXPECT_FALSE(parseAerTotal(bad)) << bad;
}

}  // namespace
}  // namespace pcie
