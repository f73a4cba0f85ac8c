// How tarvik's modules report failure to its driver.
//
// tarvik knows two kinds of ending. A condition it tests itself (an unknown flash name, a
// partition overflow, a firmware that already carries block CRCs) prints its one line on
// standard output and ends the program at once: the module throws `tarvik_exit` after
// printing. Every other failure throws `tarvik_error` (or any std::exception) and is taken
// by the driver's single failure handler, which reports it on standard error.
#pragma once

#include <stdexcept>
#include <string>

// Thrown after a tested condition has printed its line; `status` is the exit status.
struct tarvik_exit {
    int status;
};

// A failure for the failure handler. The message names the file, entry or value at fault.
class tarvik_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
