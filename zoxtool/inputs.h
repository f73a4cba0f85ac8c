// The files a zoxtool command reads, and the check that none of its outputs is one of them:
// an output written over the package, the key file, the configuration, a firmware file the
// configuration names or the dump being read would destroy what the user had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_io.h"

namespace zoxtool {

class Inputs {
  public:
    // Records the input `path`, described in messages as `what` ("the key file"). A path
    // that does not exist (yet) is compared by its text alone.
    void add(const std::string& path, const std::string& what);

    // Empty when a write to `output` under `policy` leaves every input as it is; otherwise
    // the one line that refuses it, starting with `option` ("-o key.txt names an input of
    // this run, the key file key.txt"). A typed output (LinkPolicy::follow) is compared
    // where its links lead; a derived name (replace) by the entry it would replace, which
    // is an input when it is the input itself or where the input's links lead. Compared by
    // text and by identity (device and inode, volume and file index), so "./fw.bin", a
    // symbolic link and a hard link are caught. Asks the file system once for `output`; the
    // inputs are looked up, so a command of 100,000 outputs and inputs takes no longer than
    // its own writes. Never throws except bad_alloc.
    std::string clash(const std::string& option, const std::string& output,
                      platform::LinkPolicy policy) const;

  private:
    struct Input {
        std::string path, what;
    };
    using Id = std::pair<uint64_t, uint64_t>;  // device, index
    std::vector<Input> inputs_;
    std::unordered_map<std::string, size_t> by_name_;  // platform::file_name_key
    std::map<Id, size_t> by_target_;                   // where the input's links lead
    std::map<Id, size_t> by_entry_;                    // the input's name itself
};

}  // namespace zoxtool
