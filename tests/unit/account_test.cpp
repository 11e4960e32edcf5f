/*
 * Checks the closing report of a run, comparing account_text's whole output with the exact text
 * expected. Accounts are built by the helper or by hand, some then extended with failures or
 * refused files, and each is paired in a table with an optional stop. One loop renders every row
 * with a fixed duration of 2.0 seconds, so the rates in the texts are constant.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plumfetch/account.h"

namespace {

using plumfetch::Account;
using plumfetch::Stopped;

// Builds the account of a run that reached its walk. The refused files are named obj/0.fits,
// obj/1.fits and so on, all with status 404, so they never bring up the advice to run again later.
// The position obj/d.fits shows up in the text only when a row also has a stop.
Account walked(int fetched, long long received, int present, int not_ok, int passed_over) {
    Account a;
    a.walking = true;
    a.fetched = fetched;
    a.received = received;
    a.present = present;
    a.passed_over = passed_over;
    for (int i = 0; i < not_ok; ++i) plumfetch::add_not_ok(a, "obj/" + std::to_string(i) + ".fits", "404");
    a.at = "obj/d.fits";
    return a;
}

TEST(Account, TellsWhatTheRunDidAndWhereItStopped) {
    // 2097152 bytes in 2.0 seconds are 1048576 a second. The expected 1.02 comes from a mB of 1024
    // * 1000 bytes (1.024); one of 1000000 would print 1.05, and one of 1048576 would print 1.00.
    const std::string fetched = "Fetched: 2 files, 2097152 bytes received in 2.00 seconds (1.02 mB/sec).\n";
    Account before_walk;
    // walking is left unset here, and the expected text then has no "Fetched" line at all, only
    // the stop.
    before_walk.at = "index.txt";
    Account shown_name = walked(0, 0, 0, 1, 0);
    // The helper was asked for one refused file, so element 0 exists to be replaced. The new name
    // carries an escape byte, which must come out as the four visible characters \x1B.
    shown_name.not_ok_names[0] = "e\x1b[2J.fits";
    Account failed = walked(2, 2097152, 0, 0, 0);
    // Used in two rows: without a stop the report ends by asking for a rerun, while with a stop
    // that line gives way to the stop's own.
    plumfetch::add_failed(failed, "obj/x.fits", "incomplete body: 5 of 9 bytes");
    plumfetch::add_failed(failed, "obj/y\x1b.fits", "network read error: Connection reset by peer");
    Account busy = walked(2, 2097152, 0, 0, 0);
    // Both files are listed as not answered with "200", but only the 503 counts as passing, hence
    // "1 file" in the advice that follows.
    plumfetch::add_not_ok(busy, "obj/b.fits", "503");
    plumfetch::add_not_ok(busy, "obj/c.fits", "404");
    // The flag decides whether the stop line asks for the same command again; an empty server name
    // drops the parentheses as well.
    const std::optional<Stopped> again = Stopped{true, "archive.example.org:443"};
    const std::optional<Stopped> final = Stopped{false, "archive.example.org:443"};
    const std::optional<Stopped> local = Stopped{false, ""};
    struct Case {
        const char* why;
        Account account;
        std::optional<Stopped> stopped;
        std::string text;
    };
    // The rows with seven and five refused files sit on either side of the naming limit: seven
    // gives five names "and 2 more", five gives all the names and no remainder.
    const Case cases[] = {
        {"files fetched only", walked(2, 2097152, 0, 0, 0), {}, fetched},
        {"every kind, in one word each", walked(1, 1, 1, 1, 1), {},
         "Fetched: 1 file, 1 byte received in 2.00 seconds (0.00 kB/sec).\n"
         "Already present: 1 file.\n"
         "Answered other than \"200\": 1 file: obj/0.fits\n"
         "Passed over: 1 index line.\n"},
        {"nothing fetched: no bytes and no rate", walked(0, 0, 3, 0, 2), {},
         "Fetched: 0 files.\nAlready present: 3 files.\nPassed over: 2 index lines.\n"},
        {"the first five names, then how many more", walked(2, 2097152, 0, 7, 0), {},
         fetched +
             "Answered other than \"200\": 7 files: obj/0.fits, obj/1.fits, obj/2.fits, obj/3.fits, "
             "obj/4.fits and 2 more\n"},
        {"five names are all named", walked(2, 2097152, 0, 5, 0), {},
         fetched +
             "Answered other than \"200\": 5 files: obj/0.fits, obj/1.fits, obj/2.fits, obj/3.fits, "
             "obj/4.fits\n"},
        {"a fatal end names its file and server, and a rerun", walked(2, 2097152, 0, 0, 0), again,
         fetched + "Stopped at obj/d.fits (archive.example.org:443); run the same command again to continue.\n"},
        {"a fatal end a rerun cannot mend asks for none", walked(2, 2097152, 0, 0, 0), final,
         fetched + "Stopped at obj/d.fits (archive.example.org:443).\n"},
        {"a local failure names no server", walked(2, 2097152, 0, 0, 0), local,
         fetched + "Stopped at obj/d.fits.\n"},
        {"a fatal end before the walk tells only where", before_walk, again,
         "Stopped at index.txt (archive.example.org:443); run the same command again to continue.\n"},
        {"every failed file named with why, and a rerun asked for", failed, {},
         fetched +
             "Failed: 2 files: obj/x.fits (incomplete body: 5 of 9 bytes), obj/y\\x1B.fits (network read error: "
             "Connection reset by peer)\n"
             "Run the same command again to fetch the files that failed.\n"},
        {"files failed before a fatal end: the stop says what next", failed, final,
         fetched +
             "Failed: 2 files: obj/x.fits (incomplete body: 5 of 9 bytes), obj/y\\x1B.fits (network read error: "
             "Connection reset by peer)\n"
             "Stopped at obj/d.fits (archive.example.org:443).\n"},
        {"a status of the moment is worth a later run, a 404 is not", busy, {},
         fetched + "Answered other than \"200\": 2 files: obj/b.fits, obj/c.fits\n"
                   "1 file was answered with a status of the moment (408, 429, 500, 502, 503, 504): run the same "
                   "command again later to fetch it.\n"},
        {"a name from the server reaches the terminal escaped", shown_name, {},
         "Fetched: 0 files.\nAnswered other than \"200\": 1 file: e\\x1B[2J.fits\n"},
    };
    for (const Case& c : cases) {
        // All rows share one assertion, so the trace is what names the failing one.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(plumfetch::account_text(c.account, 2.0, c.stopped), c.text);
    }
}

}  // namespace
