#include <gtest/gtest.h>

#include <string>

#include "fetch/shown.h"
#include "plumfetch/walk.h"

namespace {

TEST(Shown, ControlBytesBecomeHexEscapes) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain/name.fits", "plain/name.fits"},
        {"esc\x1b" "c", "esc\\x1Bc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\t\r\n\x7f", "\\x09\\x0D\\x0A\\x7F"},
        {"c1 \xc2\x80 \xc2\x9b", "c1 \\xC2\\x80 \\xC2\\x9B"},
        // Other UTF-8 stays as it is, of two, three and four bytes.
        {"\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\xad \xf4\x8f\xbf\xbf",
         "\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\xad \xf4\x8f\xbf\xbf"},
        // A byte of no valid sequence is shown too: 0x9B alone is CSI on an
        // 8-bit terminal.
        {"csi\x9b" "2J", "csi\\x9B2J"},
        {"\x80\xbf\xff\xfe", "\\x80\\xBF\\xFF\\xFE"},
        {"lone \xc2", "lone \\xC2"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"beyond U+10FFFF \xf4\x90\x80\x80", "beyond U+10FFFF \\xF4\\x90\\x80\\x80"},
        // A lead byte followed by a control: the control is shown on its own.
        {"\xc3\x1b", "\\xC3\\x1B"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) EXPECT_EQ(fetch::shown(c.text), c.shown);
}

TEST(PartName, TheSuffixOrAHashedNameThatFits) {
    char part[plumfetch::part_name_size];
    plumfetch::part_name(part, "obj/a.fits");
    EXPECT_STREQ(part, "obj/a.fits.plumfetch-part");

    const std::string longest_plain(240, 'a');  // 240 + ".plumfetch-part" is 255
    plumfetch::part_name(part, ("d/" + longest_plain).c_str());
    EXPECT_EQ(std::string(part), "d/" + longest_plain + ".plumfetch-part");

    // Two long names with the same start get two part files, each within
    // the longest name a directory entry may have.
    const std::string start(246, 'n');  // 252 with "1.fits": too long for the suffix
    char other[plumfetch::part_name_size];
    plumfetch::part_name(part, ("d/" + start + "1.fits").c_str());
    plumfetch::part_name(other, ("d/" + start + "2.fits").c_str());
    EXPECT_STRNE(part, other);
    for (const std::string& name : {std::string(part), std::string(other)}) {
        EXPECT_EQ(name.size(), 2u + 255u) << name;
        EXPECT_EQ(name.substr(0, 2 + 223), "d/" + start.substr(0, 223));
        EXPECT_EQ(name.substr(name.size() - 15), ".plumfetch-part");
        EXPECT_TRUE(plumfetch::unsafe_line(name.c_str())) << "an index line could name it";
    }
}

}  // namespace
