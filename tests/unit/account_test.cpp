#include <gtest/gtest.h>

#include <string>

#include "plumfetch/account.h"

namespace {

using plumfetch::Account;

Account walked(int fetched, long long received, int present, int not_ok, int passed_over) {
    Account a;
    a.walking = true;
    a.fetched = fetched;
    a.received = received;
    a.present = present;
    a.passed_over = passed_over;
    for (int i = 0; i < not_ok; ++i) plumfetch::add_not_ok(a, "obj/" + std::to_string(i) + ".fits");
    a.at = "obj/d.fits";
    return a;
}

TEST(Account, TellsWhatTheRunDidAndWhereItStopped) {
    const std::string fetched = "Fetched: 2 files, 2097152 bytes received in 2.00 seconds (1.02 mB/sec).\n";
    Account before_walk;
    before_walk.at = "index.txt";
    Account shown_name = walked(0, 0, 0, 1, 0);
    shown_name.not_ok_names[0] = "e\x1b[2J.fits";
    struct Case {
        const char* why;
        Account account;
        bool stopped;
        std::string text;
    };
    const Case cases[] = {
        {"files fetched only", walked(2, 2097152, 0, 0, 0), false, fetched},
        {"every kind, in one word each", walked(1, 1, 1, 1, 1), false,
         "Fetched: 1 file, 1 byte received in 2.00 seconds (0.00 kB/sec).\n"
         "Already present: 1 file.\n"
         "Answered other than \"200\": 1 file: obj/0.fits\n"
         "Passed over: 1 index line.\n"},
        {"nothing fetched: no bytes and no rate", walked(0, 0, 3, 0, 2), false,
         "Fetched: 0 files.\nAlready present: 3 files.\nPassed over: 2 index lines.\n"},
        {"the first five names, then how many more", walked(2, 2097152, 0, 7, 0), false,
         fetched +
             "Answered other than \"200\": 7 files: obj/0.fits, obj/1.fits, obj/2.fits, obj/3.fits, "
             "obj/4.fits and 2 more\n"},
        {"five names are all named", walked(2, 2097152, 0, 5, 0), false,
         fetched +
             "Answered other than \"200\": 5 files: obj/0.fits, obj/1.fits, obj/2.fits, obj/3.fits, "
             "obj/4.fits\n"},
        {"a fatal end names its file", walked(2, 2097152, 0, 0, 0), true,
         fetched + "Stopped at obj/d.fits; run the same command again to continue.\n"},
        {"a fatal end before the walk tells only where", before_walk, true,
         "Stopped at index.txt; run the same command again to continue.\n"},
        {"a name from the server reaches the terminal escaped", shown_name, false,
         "Fetched: 0 files.\nAnswered other than \"200\": 1 file: e\\x1B[2J.fits\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(plumfetch::account_text(c.account, 2.0, c.stopped), c.text);
    }
}

}  // namespace
