#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace testsupport {

// Replies and checks for comparing a run of several connections with a run
// of one connection at a time.

// An index listing `names`, one a line.
std::string index_of(const std::vector<std::string>& names);

// A status line of 200 and a Content-Length of `length`, with the empty line.
std::string plain_head(std::size_t length);

// Sends `head` and `start`, then the rest only once `mark` exists.
Reply held_until(const std::string& head, const std::string& start, const std::string& rest,
                 const std::string& mark);

// The whole answer, its bytes arrived at the tool, then `mark` made.
Reply then_touch(const std::string& bytes, const std::string& mark);

// Gives the replies in turn, one per request, and the last one again after
// (a route's `respond`).
std::function<Reply(const std::string&)> in_turn(std::vector<Reply> replies);

// `text` with the address of `from` written as that of `to`.
std::string readdressed(std::string text, const ScriptedServer& from, const ScriptedServer& to);

// The run `got` against `server` printed and ended as `want` against
// `reference` did; their URLs name each server's own port.
void expect_same_run(const ToolResult& got, const ScriptedServer& server, const ToolResult& want,
                     const ScriptedServer& reference);

// Every entry below both folders, and every file's bytes, are the same;
// `got` may hold besides part files of turns after a failed one (`later`:
// each one's server file), each a start of its file.
void expect_same_folders(const TempDir& got, const TempDir& want,
                         const std::map<std::string, std::string>& later = {});

}  // namespace testsupport
