// How the library's modules report a failure that is not the outcome of a check: a file
// that cannot be read, a configuration that cannot be loaded. Each program catches
// `lib_error` and turns it into its own message and exit status; the library prints
// nothing.
#pragma once

#include <stdexcept>
#include <string>

// What kind of failure it is, for a program to choose its message and status by.
enum class lib_fault {
    // An input file is missing, unreadable, too short or not a regular file.
    unreadable,
    // A configuration that cannot be used as it stands: no JSON, a missing or malformed
    // key, a number that does not fit.
    config_invalid,
    // A partition's flash_name is neither of the two kinds. The message is tarvik's line
    // for it ("partition: %s flash_name: %s error!", without the line end).
    flash_name_unknown,
    // An image that would reach past the 4 GiB the devices address.
    too_large,
};

// A failure with one message naming the file, entry or value at fault.
class lib_error : public std::runtime_error {
  public:
    lib_error(lib_fault fault, const std::string& message)
        : std::runtime_error(message), fault_(fault) {}

    lib_fault fault() const noexcept { return fault_; }

  private:
    lib_fault fault_;
};
