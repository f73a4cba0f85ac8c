// The one temporary-directory helper of every test, unit and end-to-end alike.
#pragma once

#include <string>

namespace test_support {

// A fresh, empty directory under the system's temporary directory, deleted with everything
// in it when the object goes away. With `leaf`, path() is a subdirectory of that name inside
// it, for paths with awkward characters (blanks, shell characters, non-ASCII). Paths are
// UTF-8 texts on every platform. Throws std::runtime_error when the directory cannot be made.
class TempDir {
  public:
    explicit TempDir(const std::string& leaf = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() joined with a relative name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string root_, path_;
};

// Makes `dir` (UTF-8) the working directory for the object's life and makes the previous
// one the working directory again when the object goes away, however the test leaves its
// scope (a failed ASSERT returns early). Declare it after the TempDir it enters, so the
// directory is left before it is deleted. Throws std::filesystem::filesystem_error when
// either directory cannot be entered; the destructor ignores a failure to go back.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::string previous_;
};

}  // namespace test_support
