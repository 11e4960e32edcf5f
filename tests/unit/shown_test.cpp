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
        // Other UTF-8 stays as it is, and so does a lone 0xC2.
        {"\xc3\xa9 \xc2\xa0 \xc2", "\xc3\xa9 \xc2\xa0 \xc2"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) EXPECT_EQ(fetch::shown(c.text), c.shown);
}

TEST(PartName, TheSuffixOrAHashedNameThatFits) {
    char part[plumfetch::name_buffer_size + 8];
    plumfetch::part_name(part, "obj/a.fits");
    EXPECT_STREQ(part, "obj/a.fits.part");

    const std::string longest_plain(250, 'a');  // 250 + ".part" is 255
    plumfetch::part_name(part, ("d/" + longest_plain).c_str());
    EXPECT_EQ(std::string(part), "d/" + longest_plain + ".part");

    // Two long names with the same start get two part files, each within
    // the longest name a directory entry may have.
    const std::string start(246, 'n');  // 252 with "1.fits": too long for ".part"
    char other[plumfetch::name_buffer_size + 8];
    plumfetch::part_name(part, ("d/" + start + "1.fits").c_str());
    plumfetch::part_name(other, ("d/" + start + "2.fits").c_str());
    EXPECT_STRNE(part, other);
    for (const std::string& name : {std::string(part), std::string(other)}) {
        EXPECT_EQ(name.size(), 2u + 255u) << name;
        EXPECT_EQ(name.substr(0, 2 + 233), "d/" + start.substr(0, 233));
        EXPECT_EQ(name.substr(name.size() - 5), ".part");
    }
}

}  // namespace
