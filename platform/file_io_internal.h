// What the platform's file input and output files share among themselves.
#pragma once

#include <string>

namespace platform {

// The number for the next temporary name of this process: the next of a counter, or, once
// a name was found taken (`taken` true, for instance by someone who made names for a
// guessed process id), a random one, so a taken name is never tried in the order another
// could foresee.
unsigned next_temp_number(bool taken);

// How many names OutputFile tries before it gives up: random numbers make a taken name as
// good as impossible long before that.
inline constexpr int TEMP_NAME_ATTEMPTS = 1000;

// Notes `temp` as a temporary file this process is writing, for the signal handling of
// remove_temp_files_on_signals, and forgets it again (POSIX; nothing on Windows).
void note_temp_file(const std::string& temp);
void forget_temp_file(const std::string& temp);

// This process's id.
unsigned long process_id();

// Whether commit_together moves an earlier file aside when it cannot be hard-linked: on
// Windows, whose FAT and network volumes may have no hard links; never on POSIX, where a
// failed link is what tells that a file cannot be replaced.
#ifdef _WIN32
inline constexpr bool MOVE_ASIDE_WHEN_UNLINKABLE = true;
#else
inline constexpr bool MOVE_ASIDE_WHEN_UNLINKABLE = false;
#endif

}  // namespace platform
