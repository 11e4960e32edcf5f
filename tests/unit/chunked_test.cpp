/*
 * Feeds chunked bodies to the decoder and compares what reaches the file, the byte count and the
 * two failure signs with a table. Each body is decoded whole, then one byte at a time, then split
 * in two at every position, and the outcome must be the same each time. A body that breaks the
 * chunk format is not lost: from the break on, its bytes go to the file as they came. The transfer
 * state is shared by all runs, so each run starts by resetting it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/http/chunked.h"

namespace {

using fetch::ChunkResult;
using fetch::TransferState;

// The count is kept apart from the bytes because the transfer adds it up on its own; the tests
// check that the two agree.
struct Outcome {
    std::string file;          // bytes given to the file
    long long datasize = 0;    // the transfer's count of them
    // Set by the first block that reports an error and not cleared by later ones.
    bool framing_error = false;
    bool incomplete = false;   // the body ended before its last chunk
};

// Feeds `body` in the given blocks the way a transfer does: through the
// decoder while the body is chunked, as plain bytes once it is not.
Outcome decode(const std::string& body, const std::vector<std::size_t>& cuts) {
    static TransferState st;  // large; static keeps it off the stack
    // The static state still holds whatever the previous body left in it, so it is reset before it
    // is marked as chunked.
    fetch::reset_transfer(st);
    st.F_chunked = 1;
    Outcome o;
    // Appends by length, so NUL bytes in the data arrive in the file like any others.
    const fetch::Sink sink = [&o](const char* p, std::size_t n) { o.file.append(p, n); };
    std::size_t from = 0;
    // Cuts are rising offsets into the body, and one extra turn takes what follows the last of
    // them. A body of 10 bytes with a cut at 4 gives the blocks 0-3 and 4-9; with no cuts it is a
    // single block.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        // Empty blocks are skipped, so an empty body never reaches the decoder and counts as
        // incomplete, having had no last chunk.
        if (to > from) {
            // Looked at again for each block, as the body can stop being chunked midway. After
            // that the count has to be added here, since the decoder no longer sees the bytes.
            if (st.F_chunked != 0) {
                if (fetch::decode_block(st, body.data() + from, to - from, sink) ==
                    ChunkResult::framing_error) {
                    o.framing_error = true;
                }
            } else {
                o.file.append(body, from, to - from);
                st.datasize += static_cast<long long>(to - from);
            }
        }
        from = to;
    }
    o.datasize = st.datasize;
    o.incomplete = fetch::chunked_incomplete(st);
    return o;
}

// For a framing error, file is the data of the good chunks and then everything after it unchanged,
// including the CR LF that would have closed the last good one. Such a body is not also
// incomplete.
struct Case {
    const char* why;
    std::string body;
    std::string file;
    bool framing_error;
    bool incomplete;
};

std::vector<Case> cases() {
    // The chunk is well formed apart from its size line of more than 5000 bytes, so the whole text
    // is expected back as plain bytes.
    const std::string long_extension = "5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n";
    // Bodies with a NUL give their length, as the literal would otherwise end there; "\0" and "0"
    // stand apart so that they are not read as one octal escape. The size 8000000000000000 is 2 to
    // the power 63, one more than a signed 64-bit number holds.
    return {
        {"two chunks and the last", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", false,
         false},
        {"extension after a semicolon", "5;name=\"v\"\r\nhello\r\n0;x\r\n\r\n", "hello", false, false},
        {"trailer is not written", "5\r\nhello\r\n0\r\nExpires: never\r\n\r\n", "hello", false, false},
        {"nothing after the last size line is needed", "3\r\nabc\r\n0\r\n", "abc", false, false},
        {"hex digits of both cases and leading zeros", "00A\r\n0123456789\r\nf\r\nABCDEFGHIJKLMNO\r\n0\r\n",
         "0123456789ABCDEFGHIJKLMNO", false, false},
        {"0x prefix, blanks and a plus sign", "0x3\r\nabc\r\n +2\r\nde\r\n\t0X1\r\nf\r\n0\r\n", "abcdef",
         false, false},
        {"data holding CR LF, NUL and size-like text", std::string("6\r\n\r\n\0" "0\r\n\r\n0\r\n", 14),
         std::string("\r\n\0" "0\r\n", 6), false, false},
        {"minus zero is the last chunk", "2\r\nab\r\n-0\r\n\r\n", "ab", false, false},
        {"data cut short", "5\r\nhel", "hel", false, true},
        {"no last chunk", "5\r\nhello\r\n", "hello", false, true},
        {"last size line unfinished", "5\r\nhello\r\n0", "hello", false, true},
        {"last size line without its LF", "5\r\nhello\r\n0\r", "hello", false, true},
        {"size that overflows no check yet", "5\r\nhello\r\n1f", "hello", false, true},
        {"empty body", "", "", false, true},
        {"no number at the start", "hello world\r\n", "hello world\r\n", true, false},
        {"no number and no CR LF anywhere", "plain text body", "plain text body", true, false},
        {"a sign alone", "-\r\nabc", "-\r\nabc", true, false},
        {"empty size line", "3\r\nabc\r\n\r\nxyz", "abc\r\n\r\nxyz", true, false},
        {"data not followed by CR LF", "3\r\nabcX\r\n0\r\n\r\n", "abcX\r\n0\r\n\r\n", true, false},
        {"data followed by LF alone", "3\r\nabc\n0\r\n\r\n", "abc\n0\r\n\r\n", true, false},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "-5\r\nhello\r\n0\r\n\r\n", true, false},
        {"size beyond 64 bits", "8000000000000000\r\nx", "8000000000000000\r\nx", true, false},
        {"NUL in the size line", std::string("5\0\r\nhello", 9), std::string("5\0\r\nhello", 9), true,
         false},
        {"size line longer than accepted", long_extension, long_extension, true, false},
    };
}

TEST(Chunked, SameResultWhereverBlocksSplit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.why);
        const Outcome whole = decode(c.body, {});
        EXPECT_EQ(whole.file, c.file);
        EXPECT_EQ(whole.datasize, static_cast<long long>(c.file.size()));
        EXPECT_EQ(whole.framing_error, c.framing_error);
        EXPECT_EQ(whole.incomplete, c.incomplete);

        std::vector<std::size_t> bytes;
        // A cut after every byte but the last, so that each size line, CR LF and piece of data is
        // interrupted at every point.
        for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
        const Outcome by_byte = decode(c.body, bytes);
        EXPECT_EQ(by_byte.file, c.file) << "one byte per block";
        EXPECT_EQ(by_byte.datasize, whole.datasize) << "one byte per block";
        EXPECT_EQ(by_byte.framing_error, c.framing_error) << "one byte per block";
        EXPECT_EQ(by_byte.incomplete, c.incomplete) << "one byte per block";

        for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
            const Outcome two = decode(c.body, {cut});
            // One failure per body is enough: the longest has over 5000 split points, and a single
            // fault could fail at most of them.
            if (two.file != c.file || two.datasize != whole.datasize ||
                two.framing_error != c.framing_error || two.incomplete != c.incomplete) {
                ADD_FAILURE() << "blocks split at " << cut;
                break;
            }
        }
    }
}

TEST(Chunked, NothingHeldOverIntoTheNextTransfer) {
    // The first body ends inside a size line; the next transfer starts afresh.
    const Outcome first = decode("5\r\nhello\r\n1f", {});
    // The second half proves something only if the first body really stopped inside a size line.
    // Were its "1f" held over, the next line would read 1f3, which is 499 bytes instead of 3.
    ASSERT_TRUE(first.incomplete);
    const Outcome second = decode("3\r\nabc\r\n0\r\n\r\n", {});
    EXPECT_EQ(second.file, "abc");
    EXPECT_FALSE(second.framing_error);
    EXPECT_FALSE(second.incomplete);
}

}  // namespace
