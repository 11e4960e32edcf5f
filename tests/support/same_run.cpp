/*
 * Builds scripted replies that order one connection against another through mark files, and
 * compares a finished run with a reference run. Output is compared after the reference server's
 * address has been replaced, folders first by their entries and then by file contents.
 */
#include "support/same_run.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "support/left_files.h"
#include "support/noise.h"

namespace testsupport {

std::string index_of(const std::vector<std::string>& names) {
    std::string index;
    for (const std::string& name : names) index += name + "\n";
    return index;
}

std::string plain_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

Reply held_until(const std::string& head, const std::string& start, const std::string& rest,
                 const std::string& mark) {
    // The connection stays open and silent after `start` until another party creates `mark`.
    return Reply{{Step::Send(head + start), Step::Await(mark), Step::Send(rest), Step::Close()}};
}

Reply then_touch(const std::string& bytes, const std::string& mark) {
    // Drain waits until the sent bytes are acknowledged, so the mark cannot appear before them;
    // the connection closes only afterwards.
    return Reply{{Step::Send(bytes), Step::Drain(), Step::Touch(mark), Step::Close()}};
}

std::function<Reply(const std::string&)> in_turn(std::vector<Reply> replies) {
    return [replies = std::move(replies), n = std::size_t{0}](const std::string&) mutable {
        // Two replies are picked as 0, 1, 1, and so on; `replies` must not be empty. The counter
        // lives in the closure, so a copy of the function counts on its own.
        return replies[std::min(n++, replies.size() - 1)];
    };
}

std::string readdressed(std::string text, const ScriptedServer& from, const ScriptedServer& to) {
    for (std::size_t at; (at = text.find(from.address())) != std::string::npos;) {
        text.replace(at, from.address().size(), to.address());
    }
    return text;
}

void expect_same_run(const ToolResult& got, const ScriptedServer& server, const ToolResult& want,
                     const ScriptedServer& reference) {
    EXPECT_EQ(got.exit_code, want.exit_code) << got.err;
    EXPECT_EQ(got.term_signal, want.term_signal);
    EXPECT_EQ(got.out, readdressed(want.out, reference, server));
    EXPECT_EQ(got.err, readdressed(want.err, reference, server));
}

void expect_same_folders(const TempDir& got, const TempDir& want,
                         const std::map<std::string, std::string>& later) {
    EXPECT_TRUE(left_only(got, want.list(), later));
    for (const std::string& name : want.list()) {
        // is_regular_file follows links, so symlinks are ruled out first.
        if (std::filesystem::is_symlink(want / name) || !std::filesystem::is_regular_file(want / name)) continue;
        if (!got.exists(name)) continue;  // named by left_only
        EXPECT_TRUE(same_bytes(got.read(name), want.read(name))) << name;
    }
}

}  // namespace testsupport
