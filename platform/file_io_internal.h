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

// Whether the temporary file `path`, named by temp_name for process `pid`, was left by a
// writer that is gone: on POSIX, a regular file of the caller's whose writer no longer
// holds its lock on it (OutputFile holds one while it writes), visible from every PID
// namespace; on Windows, one of the caller's whose process is no longer running. Cannot
// fail (false when in doubt).
bool temp_file_abandoned(const std::string& path, unsigned long pid);

// Whether commit_together moves an earlier file aside when it cannot be hard-linked: on
// Windows, whose FAT and network volumes may have no hard links; never on POSIX, where a
// failed link is what tells that a file cannot be replaced.
#ifdef _WIN32
inline constexpr bool MOVE_ASIDE_WHEN_UNLINKABLE = true;
#else
inline constexpr bool MOVE_ASIDE_WHEN_UNLINKABLE = false;
#endif

#ifdef _WIN32
// MoveFileExW(from, to, flags), tried again for about half a second while Windows says the
// file is in use: a sharing or lock violation, or access denied, which is what it says
// while another process (another run's check, a virus scanner, an indexer) holds a file
// open for a moment. Those pass by themselves, and an unwatched run should not fail on
// them. Returns 0 on success, else the last error code. Cannot fail otherwise.
unsigned long move_file_retrying(const std::wstring& from, const std::wstring& to,
                                 unsigned long flags);
#endif

}  // namespace platform
