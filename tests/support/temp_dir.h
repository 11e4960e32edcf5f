#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp) for one test, removed with all its
// contents when the object goes away. Tests run the tool inside it, so what
// the tool leaves behind can be checked with list().
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const;
  std::string operator/(const std::string& rel) const;  // path() + "/" + rel

  // Creates missing parent directories; the mode is applied exactly,
  // whatever the umask.
  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const;
  std::string read(const std::string& rel) const;  // whole file; ADD_FAILURE if missing
  bool exists(const std::string& rel) const;       // lstat succeeds
  // Every entry below path(), relative, sorted, directories included
  // ("sub", "sub/a.fits").
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

// The size of the file at `path`, or -1 when there is none: what a test
// waits on to see the tool's progress.
long long file_size(const std::string& path);

}  // namespace testsupport
