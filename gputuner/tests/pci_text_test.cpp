/*
 * Tests for the text helpers: cmdResult keeps only whole lines that fit its buffer, split keeps
 * empty pieces, hex and decimal parsing refuse malformed text, the setpci and lspci commands
 * refuse anything but well-formed bus IDs, and removeRealpathPrefix cuts the sysfs PCI root from a
 * path.
 */
#include <gtest/gtest.h>

#include "host.h"
#include "pci_text.h"

namespace {

TEST(CmdResult, KeepsWholeLinesThatFit) {
    struct Case {
        const char* cmd;
        size_t size;
        const char* out;
    };
    const Case cases[] = {
        {"printf 'abc\\ndef\\n'", 64, "abc\ndef\n"},
        {"printf 'abc\\ndef\\n'", 8, "abc\n"},      // the second line would reach the size
        {"printf 'abc\\ndef\\n'", 9, "abc\ndef\n"},
        {"printf 'abcdef\\n'", 4, ""},              // first line larger than the buffer
        {"true", 16, ""},                           // no output: empty, not null
        {"printf 'no newline'", 64, "no newline"},
    };
    for (const auto& c : cases) {
        // The buffer is prefilled with 'X' so that a missing terminator or a stale byte shows up
        // in EXPECT_STREQ.
        std::vector<char> out(c.size, 'X');
        // size includes the terminating NUL, so with size 9 the two 4-byte lines and the NUL fit
        // exactly. cmdResult must return the buffer it was given.
        ASSERT_EQ(cmdResult(c.cmd, out.data(), c.size), out.data()) << c.cmd;
        EXPECT_STREQ(out.data(), c.out) << c.cmd << " size " << c.size;
    }
}

TEST(Split, KeepsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("0000:00:01.0", ':'), (V{"0000", "00", "01.0"}));
    EXPECT_EQ(split("abc", '/'), (V{"abc"}));
    EXPECT_EQ(split("a/b/", '/'), (V{"a", "b", ""}));
    EXPECT_EQ(split("/a//b", '/'), (V{"", "a", "", "b"}));
    // Even an empty string yields one empty piece, so there is always one more piece than
    // separators.
    EXPECT_EQ(split("", '/'), (V{""}));
}

TEST(StringToUint32, ParsesHexadecimalText) {
    EXPECT_EQ(stringToUint32_t("0x0210"), 528u);
    EXPECT_EQ(stringToUint32_t("0X7A5C"), 0x7a5cu);
    // Leading spaces are skipped, and parsing stops at the first non-hex character, so the
    // trailing text is ignored.
    EXPECT_EQ(stringToUint32_t("  1f zz"), 0x1fu);
    EXPECT_EQ(stringToUint32_t("ffffffff"), 0xffffffffu);
    EXPECT_EQ(stringToUint32_t("zz"), std::nullopt);  // "Invalid hexadecimal string"
    EXPECT_EQ(stringToUint32_t(""), std::nullopt);
}

TEST(ParseHex, NeedsADigitFirst) {
    EXPECT_EQ(parseHex("2810\n"), 0x2810);
    EXPECT_EQ(parseHex(" 1d\n"), 0x1d);
    EXPECT_EQ(parseHex(""), std::nullopt);
    EXPECT_EQ(parseHex("setpci: oops\n"), std::nullopt);
    // parseHex refuses a sign, while parseDecimal below accepts "-1".
    EXPECT_EQ(parseHex("-1"), std::nullopt);
}

TEST(Commands, OnlyBusIdsReachTheShell) {
    // A true third argument appends 2>/dev/null; false leaves stderr alone.
    EXPECT_EQ(setpciCommand("0000:3b:00.0", "CAP_EXP.l", true), "setpci -s 0000:3b:00.0 CAP_EXP.l 2>/dev/null");
    EXPECT_EQ(setpciCommand("0000:3b:00.0", "ecap_acs+4.b ecap_acs+6.b", false),
              "setpci -s 0000:3b:00.0 ecap_acs+4.b ecap_acs+6.b");
    EXPECT_EQ(lspciDowngradedCommand("0000:3b:00.0"), "lspci -vvvs 0000:3b:00.0 | grep -i downgraded 2>/dev/null");
    // Empty, shell metacharacters, a truncated ID, a command substitution and a non-hex digit each
    // give "" for both builders instead of a command line.
    for (const char* bad : {"", "0000:3b:00.0;reboot", "0000:3b:00", "$(id):00.0", "0000:3b:0g.0"}) {
        EXPECT_EQ(setpciCommand(bad, "VENDOR_ID", false), "") << bad;
        EXPECT_EQ(lspciDowngradedCommand(bad), "") << bad;
    }
}

TEST(RemoveRealpathPrefix, CutsThePciRoot) {
    EXPECT_EQ(removeRealpathPrefix("/sys/devices/", "/sys/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0"),
              "0000:3a:00.0/0000:3b:00.0");
    // A path no longer than the prefix plus "pci" gives "".
    EXPECT_EQ(removeRealpathPrefix("/sys/devices/", "/sys/devices/pci"), "");  // too short
    EXPECT_EQ(removeRealpathPrefix("/sys/devices/", ""), "");
}

TEST(ParseDecimal, OnlyPlainDecimalIntegers) {
    EXPECT_EQ(parseDecimal("1"), 1);
    EXPECT_EQ(parseDecimal("-1"), -1);
    // A hex prefix, empty text, a lone sign, trailing letters, a leading space and a ten-digit
    // number are all refused.
    for (const char* bad : {"0x1", "", "-", "1a", " 1", "1234567890"}) EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
}

}  // namespace
