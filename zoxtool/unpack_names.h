// File names for the firmware that image --unpack and scan --unpack write into a directory.
//
// The names come from partition names, which come from a configuration or from a dump, so
// they are made harmless first: a name never leads out of the directory, and two
// partitions never write to one file.
#pragma once

#include <set>
#include <string>

namespace zoxtool {

class UnpackNames {
  public:
    // "<name>.bin", every character of `name` other than letters, digits, '.', '-' and '_'
    // replaced by '_'; `fallback` instead of a name that is empty or only dots; and when
    // that file name was given out before, "<name>-<tag>.bin" (the tag made harmless too).
    // `extension` replaces ".bin" for files of another kind (".zox"). Returns a file name
    // (no directory), never one given out before by this object, nor one that names the
    // same file by the platform's rules (letter case on Windows). Takes time logarithmic in
    // the names given out.
    std::string take(const std::string& name, const std::string& fallback, const std::string& tag,
                     const std::string& extension = ".bin");

  private:
    std::set<std::string> taken_;  // file_name_key of every name given out
};

}  // namespace zoxtool
