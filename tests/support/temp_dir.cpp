/*
 * Gives a test a directory of its own and the file operations to fill and inspect it. The
 * constructor creates the directory and the destructor removes it; in between, the members resolve
 * relative names against the stored path. Apart from a failed removal, which stays silent, and the
 * yes-or-no queries, errors are reported as gtest failures rather than thrown, so the test carries
 * on with an empty or partial result.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// A test may leave a directory without write or search permission (to make the
// tool fail); give the owner full access again so that removal succeeds for
// users other than root too.
void make_removable(const fs::path& dir) {
    ::chmod(dir.c_str(), 0700);
    // The chmod comes before the listing because reading a directory and reaching its entries need
    // the very permissions a test may have taken away.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A symlink to a directory is not followed: the chmod would otherwise change directories
        // outside the test's tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/plumfetch-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl holds the real name afterwards. On failure
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp(" << tmpl << "): " << std::strerror(errno);
        return;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    make_removable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

const std::string& TempDir::path() const { return path_; }

std::string TempDir::operator/(const std::string& rel) const { return path_ + "/" + rel; }

void TempDir::write(const std::string& rel, const std::string& bytes, mode_t mode) const {
    const std::string full = *this / rel;
    std::error_code ec;
    fs::create_directories(fs::path(full).parent_path(), ec);
    // The file is opened with owner access and gets its requested mode only after the writing, so
    // even a mode such as 0000 can be asked for.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << full << ": " << std::strerror(errno);
        return;
    }
    size_t done = 0;
    // write may take fewer bytes than offered, so done marks where the next call resumes; an
    // interrupted call is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "cannot write " << full << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fchmod, not the open mode, so the umask cannot change what the test asked for.
    if (::fchmod(fd, mode) != 0) ADD_FAILURE() << "fchmod " << full << ": " << std::strerror(errno);
    ::close(fd);
}

std::string TempDir::read(const std::string& rel) const {
    const std::string full = *this / rel;
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << full << ": " << std::strerror(errno);
        return {};
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "cannot read " << full << ": " << std::strerror(errno);
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool TempDir::exists(const std::string& rel) const {
    struct stat st;
    // lstat looks at the entry itself, so a symlink whose target is gone still counts as existing.
    return ::lstat((*this / rel).c_str(), &st) == 0;
}

long long file_size(const std::string& path) {
    struct stat st {};
    // Unlike exists, stat follows symlinks and gives the target's size.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it(path_, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().lexically_relative(path_).generic_string());
    }
    // The loop also ends on an error, so this check tells a full listing from one cut short; names
    // found before the error are still returned.
    if (ec) ADD_FAILURE() << "cannot list " << path_ << ": " << ec.message();
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
