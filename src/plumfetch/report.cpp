// The report's JSON lines, each written whole as soon as it is known.

#include "plumfetch/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fetch/fetch.h"
#include "plumfetch/json_line.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

int report_fd = -1;
dev_t report_dev = 0;  // the report file as the file system knows it
ino_t report_ino = 0;
std::int64_t opened_ns = 0;
std::string index_url;
std::optional<std::string> index_status;
int resumed = 0;  // file lines written as "resumed"

// Milliseconds are all a report needs; a float's long tail is noise. (By
// hand: std::round alone would make the tool load libm, half a MiB more
// resident at every start.) Seconds are never negative.
double rounded(double seconds) { return static_cast<double>(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)) / 1000.0; }

void write_line(const std::string& line) {
    if (report_fd < 0) return;
    std::string text = line + "\n";
    // A report that can no longer be written is not worth ending the run for.
    if (fetch::xwrite(report_fd, text.data(), text.size()) != 0) {
        close(report_fd);
        report_fd = -1;
    }
}

}  // namespace

std::string open_report(const char* path) {
    if (*path == '\0') return "it names no file";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return std::strerror(errno);
    report_fd = fd;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        report_dev = st.st_dev;
        report_ino = st.st_ino;
    }
    opened_ns = fetch::now_ns();
    return {};
}

bool reporting() { return report_fd >= 0; }

bool is_report(const char* name) {
    if (report_fd < 0) return false;
    struct stat st {};
    return stat(name, &st) == 0 && st.st_dev == report_dev && st.st_ino == report_ino;
}

void begin_report(const std::string& url) {
    index_url = url;
    // A FIFO cannot be emptied, and needs not be.
    if (report_fd >= 0) (void)!ftruncate(report_fd, 0);
}

void report_index_status(const std::string& status) {
    if (!status.empty()) index_status = status;
}

FileReport turn_report(const fetch::Turn& t, const std::string& name, const std::string& url) {
    FileReport f;
    f.name = name;
    f.url = url;
    if (!t.status.empty()) f.status = t.status;  // none: the answer had no status line
    f.bytes = fetch::received_so_far(t);
    if (t.began_ns != 0) {
        f.seconds = static_cast<double>((t.ended_ns != 0 ? t.ended_ns : fetch::now_ns()) - t.began_ns) / 1e9;
    }
    return f;
}

std::string file_line(const FileReport& f) {
    // Names come from the server and may be any bytes: what is not UTF-8 is
    // written as U+FFFD rather than breaking the line's JSON.
    JsonLine j;
    j.add("kind", "file").add("name", f.name).add("url", f.url).add("result", f.result).add("status", f.status);
    j.add("message", f.message).add("rerun", f.rerun).add("bytes", f.bytes).add("size", f.size);
    if (f.seconds) j.add("seconds", rounded(*f.seconds));
    else j.add("seconds", nullptr);
    return j.text();
}

void report_file(const FileReport& f) {
    if (std::strcmp(f.result, "resumed") == 0) ++resumed;
    write_line(file_line(f));
}

void report_run(const RunReport& r) {
    if (report_fd < 0) return;
    const Account& a = run.account;
    JsonLine j;
    j.add("kind", "run").add("status", r.status);
    if (r.signal != nullptr) j.add("signal", r.signal);
    else j.add("signal", nullptr);
    j.add("message", r.message).add("rerun", r.rerun).add("index_url", index_url).add("index_status", index_status);
    j.add("fetched", a.fetched - resumed).add("resumed", resumed).add("present", a.present).add("not_ok", a.not_ok);
    j.add("failed", a.failed).add("passed_over", a.passed_over).add("bytes", a.received);
    j.add("seconds", rounded(static_cast<double>(fetch::now_ns() - opened_ns) / 1e9));
    write_line(j.text());
    close(report_fd);
    report_fd = -1;
}

}  // namespace plumfetch
