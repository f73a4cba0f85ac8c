// Files by UTF-8 path, always as raw bytes, over the operating system's own calls.
//
// Every function takes UTF-8 paths (converted to UTF-16 on Windows) and never translates
// line ends, so no firmware, package or image is ever altered on the way. Failures return
// false and put the cause, in words, into `*error` (for instance "No such file or
// directory" or "it is a FIFO, not a regular file"); callers add the path and what they
// were doing.
//
// Inputs are regular files only: a FIFO, device, directory or socket is refused before a
// byte is read, and a FIFO is opened without waiting for a writer. Outputs go through
// OutputFile, which replaces a file whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// An open file of the operating system: a descriptor on POSIX, a HANDLE on Windows. Closed
// when the object goes away. Move-only.
class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return handle_ != kNone; }

    // Reads up to `n` bytes into `data`, as many as the file holds from the current
    // position; `*got` is the number read (less than `n` only at the end of the file).
    bool read(void* data, size_t n, size_t* got, std::string* error);
    // Writes all `n` bytes at the current position.
    bool write(const void* data, size_t n, std::string* error);
    // Writes all `n` bytes at byte `offset`, leaving the current position alone.
    bool write_at(uint64_t offset, const void* data, size_t n, std::string* error);
    // Closes the file, reporting what the system says about data not yet written. The file
    // is closed afterwards either way.
    bool close(std::string* error);

    // The operating system's handle (an int descriptor or a HANDLE as an integer).
    intptr_t native() const { return handle_; }
    // Takes ownership of `handle`.
    explicit File(intptr_t handle) : handle_(handle) {}

  private:
    static constexpr intptr_t kNone = -1;
    void reset();
    intptr_t handle_ = kNone;
};

// A regular file opened for reading. Its size and modification time are taken when it is
// opened, from the open file itself, and no read goes past that size, so a file that grows
// while it is read gives the bytes it had when it was measured.
class InputFile {
  public:
    // Opens `path`. Fails, without reading anything, when the path does not exist, cannot
    // be opened, or is not a regular file (the cause then names what it is).
    bool open(const std::string& path, std::string* error);
    uint64_t size() const { return size_; }
    // Seconds since 1970-01-01 UTC (negative before), as the file system records it.
    int64_t mtime() const { return mtime_; }
    // Reads up to `n` bytes from the current position; `*got` is less than `n` only at the
    // measured end. A file that turns out shorter than measured gives fewer bytes.
    bool read(void* data, size_t n, size_t* got, std::string* error);
    // Closes the file (reading needs no report of its own).
    void close() { file_ = File(); }

  private:
    File file_;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    int64_t mtime_ = 0;
};

// Reads the whole regular file `path` into `out` (replacing its contents): exactly the size
// it had when opened. Fails as InputFile::open does, when a read fails, when the file
// shrank while it was read ("it changed while it was read"), or when it is larger than
// `limit` bytes (the cause then says so; nothing is allocated).
bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error,
               uint64_t limit = UINT64_MAX);

// Reads the whole of a small input that may come from a program: the regular file, pipe or
// FIFO `path` (`--key-file <(pass show fw-key)`, a named pipe on Windows), into `out`
// (replacing its contents). A regular file is read as read_file reads it, up to
// `file_limit` bytes. A FIFO waits for its writer, as any reader of one does; a pipe is
// read to its end, but never past `pipe_limit` bytes: more than that fails ("it holds more
// than 34 bytes") without waiting for the rest. Anything else (a directory, a device, a
// socket) fails before a byte is read, the cause naming what it is.
bool read_small_input(const std::string& path, uint64_t file_limit, size_t pipe_limit,
                      std::vector<uint8_t>* out, std::string* error);

// Reads at most the first `n` bytes of the regular file `path` into `out`; `*size` (when
// not null) receives the file's whole size. Fails as InputFile::open and a failed read do.
bool read_file_prefix(const std::string& path, size_t n, std::vector<uint8_t>* out, uint64_t* size,
                      std::string* error);

// How an output path that is a symbolic link is treated.
enum class LinkPolicy {
    // A path the user typed as an output: the link is written through. The new content
    // replaces the file the link leads to, and the link stays a link. A link that may have
    // been planted by someone else (REFUSED_LINK) is refused instead (POSIX).
    follow,
    // A name a program derives itself: a link standing there is replaced by the new file,
    // never written through, so a planted link cannot send the output anywhere else.
    replace,
};

// The environment variable by which tarvik tells its companion programs that every output
// path it gives them is a name it derived itself, though the command line is the one a user
// would type: "1" makes those programs write every output with LinkPolicy::replace.
inline constexpr char DERIVED_OUTPUTS_VARIABLE[] = "SORVA_DERIVED_OUTPUTS";

// The policy of an output path the user typed, given the value of DERIVED_OUTPUTS_VARIABLE
// (null when it is unset): replace for "1", follow otherwise. Cannot fail.
LinkPolicy typed_output_policy(const char* derived_outputs);

// The cause OutputFile::open gives when it will not follow a link at a typed output path:
// a link in a directory that others than its owner may write, made by someone who is
// neither the caller nor the directory's owner (the rule of Linux's fs.protected_symlinks,
// applied to every such directory, sticky or not). Such a link may have been planted to
// send the output over a file of the caller's. The rule holds for every directory on an
// output's way, whatever its link policy, not only for the name itself.
inline constexpr char REFUSED_LINK[] =
    "it is a symbolic link of another user in a directory others can write; not followed";

// The new content of one file, written whole or not at all.
//
// For a regular file (or a path that does not exist yet) the bytes go to a temporary file
// in the target's directory, named after the target (temp_name), which replaces the target
// by a rename only in commit(); a replaced file's permission bits are given to the new
// one (a new file gets the usual default, under the umask), and on POSIX, when run as root,
// its owner and group too, as `install` does (a failure to give them back does not fail the
// write), except where another user could have planted the file: in a directory that others
// than its owner may write, a file of someone other than the directory's owner and the
// caller gives the new one nothing (root's, with a new file's mode). The
// file is replaced, not rewritten: another hard link to the old file keeps the old bytes. Until
// then, and after any failure, the earlier file is exactly as it was and no temporary file is left
// behind. For a target that is no regular file (a terminal, /dev/stdout, a FIFO, a character
// device) the bytes are written straight to it, since nothing can be renamed over it.
class OutputFile {
  public:
    OutputFile() = default;
    // Discards the new content unless it was committed.
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Starts the new content of `path`. Fails when the temporary file cannot be created
    // (no such directory, no permission, a full disk), the device cannot be opened, or
    // (follow) a link on the way is refused, with REFUSED_LINK as the cause. A temporary
    // name that something else stands at already is skipped for one with a random number.
    bool open(const std::string& path, LinkPolicy policy, std::string* error);
    bool write(const void* data, size_t n, std::string* error);
    // Writes `n` bytes at byte `offset` of the new content, which must lie within what was
    // written so far (to fill in a header whose values are known only at the end). Only for
    // a temporary file: a direct write cannot go back (direct() tells), and fails.
    bool write_at(uint64_t offset, const void* data, size_t n, std::string* error);
    // True when the bytes go straight to a device, FIFO or terminal.
    bool direct() const { return direct_; }
    // Makes what was written the content of the target. After a failure the target is
    // unchanged and the temporary file gone. True at once for a direct write that closed
    // cleanly.
    bool commit(std::string* error);
    // Drops what was written: the temporary file is deleted; the target stays as it was.
    void discard();

    // The file that is replaced: the path itself, or where its links lead (follow).
    const std::string& target() const { return target_; }
    // The temporary file, while there is one.
    const std::string& temp() const { return temp_; }

  private:
    File file_;
    std::string target_;
    std::string temp_;
    bool direct_ = false;
    bool keep_mode_ = false;
    uint32_t mode_ = 0;
    bool keep_owner_ = false;         // POSIX: root gives the replaced file's owner back
    uint32_t owner_ = 0, group_ = 0;  // of the replaced file
};

// Makes every file of `files` (each open, none committed yet) take its name, all of them or
// none. Before the first rename, each target is checked to be one that can be replaced
// (not another user's in a sticky directory), and each existing target is kept under a
// temporary name by a hard link (which also fails for an immutable or append-only file
// and for a file mounted over its name); should a later rename fail all the same, every
// file already renamed is put back as it was (an earlier file from its link, a new name
// deleted). Returns false with the target and the cause in `*error`; the targets are then
// as they were and every file of `files` is discarded. On Windows a file that cannot be
// linked is moved aside instead.
bool commit_together(const std::vector<OutputFile*>& files, std::string* error);

// Writes `size` bytes as the whole new content of `path` through an OutputFile.
bool write_file(const std::string& path, const void* data, size_t size, LinkPolicy policy,
                std::string* error);

// The name of the `counter`-th temporary file that process `pid` writes for `target`: the
// target's path followed by ".tmp-<pid>-<counter>", with the file name part shortened
// (whole UTF-8 characters) where the result would exceed the 255 bytes a name may have.
std::string temp_name(const std::string& target, unsigned long pid, unsigned counter);

// Deletes every temporary file that process `pid` left for `target` (after that process
// was killed while writing it). Cannot fail; what cannot be deleted stays.
void remove_temp_files(const std::string& target, unsigned long pid);

// Deletes the temporary files that other processes of this user left beside `target` under
// temp_name's names, when their writer is gone (a run killed while it wrote): on POSIX when
// no process holds the lock an OutputFile holds on its temporary file while it writes, which
// every PID namespace sees alike (an empty file made in the last seconds is left alone, as
// its writer may not have locked it yet); on Windows when the process the name gives is no
// longer running. Files of other users, of live writers and of this process stay, and so
// does anything that is not a regular file. Cannot fail.
void remove_stale_temp_files(const std::string& target);

// remove_stale_temp_files for many targets, listing each directory once (by its text), so a
// run that writes thousands of files into one directory lists it once, not once per file.
// Names that appear after a directory was listed are not seen. Cannot fail.
class StaleTempSweep {
  public:
    StaleTempSweep();
    void remove_for(const std::string& target);

  private:
    unsigned long self_;  // this process, whose own files stay
    struct Listing {
        std::unordered_multimap<std::string, std::string> by_stem;  // temporary names
    };
    std::unordered_map<std::string, Listing> dirs_;
};

// Makes SIGINT, SIGTERM and SIGHUP delete the temporary file of every OutputFile of this
// process that is neither committed nor discarded, then end the program as the signal
// would have. For programs with no interrupt handling of their own (quilver, encrypt,
// zoxtool);
// the state it needs is the process's own, as signal handlers are. Call once, at the start.
// Until it is called, OutputFile keeps no note of its temporary files and holds no signal
// back, so a program with handling of its own (tarvik) pays nothing for it.
// Does nothing on Windows, where such an end gives no program a chance to run code.
void remove_temp_files_on_signals();

// Opens the null device (/dev/null, NUL) as standard input, output or error wherever one
// of them is closed, so no file the program opens later becomes one of them and takes text
// meant for the terminal. Call first thing in main. Cannot fail (a device that cannot be
// opened leaves the descriptor closed).
void open_standard_streams();

// The longest single argument, in bytes, that a program can give a child program it starts:
// on Linux MAX_ARG_STRLEN (131072, its terminating NUL included) less one; on Windows the
// 32767 characters of a whole command line, which no one argument can pass. Cannot fail.
size_t child_argument_limit();

// True when the process `pid` may still be running on this machine (it exists, or the
// system does not say). Cannot fail.
bool process_running(unsigned long pid);

// True when `path` itself (not what a link leads to) is a regular file that belongs to the
// user this process runs as.
bool owned_by_caller(const std::string& path);

// Makes `to` a new name of the file `from` (a hard link; a link at `from` is linked
// itself). Fails when `to` exists or the file system refuses.
bool link_file(const std::string& from, const std::string& to, std::string* error);

// Renames `from` to `to`, replacing what stands at `to` (a link itself, never what it
// leads to).
bool rename_file(const std::string& from, const std::string& to, std::string* error);

// Fails, with the cause, when `path` exists and belongs to another user in a sticky
// directory that is not the caller's either, which no rename of the caller can replace.
// True everywhere else (on Windows always).
bool replaceable(const std::string& path, std::string* error);

// Deletes a file (a link itself, not what it leads to). Fails when it does not exist or
// cannot be deleted.
bool remove_file(const std::string& path, std::string* error = nullptr);

// True when `path` names something that exists (a dangling link counts).
bool file_exists(const std::string& path);

// What `path` is, in words, when it exists but is not a regular file ("a directory", "a
// FIFO", "a character device", ...); empty for a regular file or a missing path. Links are
// followed.
std::string non_regular_kind(const std::string& path);

// The size of the regular file `path`. Fails for a missing path and for anything but a
// regular file (the cause names what it is).
bool file_size(const std::string& path, uint64_t* size, std::string* error = nullptr);

// The last modification time of `path` in seconds since 1970-01-01 UTC, rounded down
// (negative before 1970). On Windows it is read with the Win32 file-time API, which
// covers the whole range the file system records.
bool file_mtime(const std::string& path, int64_t* seconds, std::string* error = nullptr);

// Sets a file's access and modification times to `seconds` since 1970-01-01 UTC.
bool set_file_mtime(const std::string& path, int64_t seconds);

// True when both paths exist and are the same file by identity (the same device and
// inode, or on Windows the same volume and file index), whatever their texts: "fw.bin",
// "./fw.bin", a symbolic link and a hard link to it all name the same file.
bool same_file(const std::string& a, const std::string& b);

// True when `path` exists and is, by identity, what standard output is connected to: the
// file it was redirected to, or its pipe or terminal (/dev/stdout names it on Linux). On
// Windows only a file on disk is found this way, a pipe or console having no path there.
// False when standard output is closed. Cannot fail otherwise.
bool is_standard_output(const std::string& path);

// Makes standard output take bytes as they are: Windows would otherwise write "\r\n" for
// every "\n" of a firmware or a HEX file. Nothing to do on POSIX. Cannot fail.
void binary_standard_output();

// The identity of an existing file, for comparing many paths at once (as same_file does
// for two). With `follow_links` false, a symbolic link is itself the file identified (what
// a LinkPolicy::replace write would replace). Fails for a missing path.
struct FileId {
    uint64_t device = 0, index = 0;
    bool operator==(const FileId&) const = default;
};
bool file_id(const std::string& path, FileId* id, bool follow_links = true);

// The file a write to `path` under `policy` would replace, which need not exist yet: for
// LinkPolicy::follow on POSIX, where the symbolic links at `path` lead (a link into /proc,
// such as /dev/stdout, ends the walk at `path`); otherwise `path` itself (on Windows a link
// is replaced under both policies). Fails, with the cause, when a link cannot be read or
// the links loop.
bool output_target(const std::string& path, LinkPolicy policy, std::string* target,
                   std::string* error);

// True when a write to `a` under `pa` and one to `b` under `pb` would replace one file,
// whether or not it exists yet: the targets (output_target) are compared by identity when
// they exist, and otherwise by the identity of their directories and their names, so a
// link to a name that is still to be written is caught. False when either cannot be
// resolved.
bool same_output(const std::string& a, LinkPolicy pa, const std::string& b, LinkPolicy pb);

// The absolute form of `path` with every link and "." or ".." resolved, for an existing
// path. Fails when it cannot be resolved.
bool resolved_path(const std::string& path, std::string* out, std::string* error);

// The text of an errno value.
std::string error_text(int errnum);

// fopen() for a UTF-8 path; "b" is added to `mode`. Returns the stream (the caller closes
// it) or null with errno set. For code that reads a file's first bytes with stdio.
std::FILE* open_file(const std::string& path, const char* mode);

}  // namespace platform
