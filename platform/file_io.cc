// The parts of file input and output that are the same on every platform.
#include "platform/file_io.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

#include "platform/file_io_internal.h"
#include "platform/path.h"

namespace platform {

namespace {

constexpr size_t kNameMax = NAME_COMPONENT_MAX;

// Shared by all threads and outputs of the process, so names built from it differ from one another
// until it wraps.
std::atomic<unsigned> temp_counter{0};

// The process id a name of temp_name's form gives ("<name>.tmp-<pid>-<number>"), with its
// number; false for any other name.
bool temp_name_parts(const std::string& name, unsigned long* pid, unsigned* number) {
    // Parsed from the right, so hyphens in the target's own name do no harm: "a-b.txt.tmp-412-7"
    // gives 412 and 7. In "x.tmp-7" the last hyphen belongs to ".tmp-" itself, leaving no room for
    // a process id, and it is refused.
    size_t dash = name.find_last_of('-');
    size_t tmp = name.rfind(".tmp-", dash == std::string::npos ? 0 : dash);
    if (dash == std::string::npos || tmp == std::string::npos || tmp + 5 >= dash ||
        dash + 1 >= name.size()) {
        return false;
    }
    const std::string p = name.substr(tmp + 5, dash - tmp - 5), n = name.substr(dash + 1);
    // Ten digits hold any 32-bit number, and the cap also keeps std::stoull from overflowing and
    // throwing. The check below then refuses 4294967296 but takes 4294967295.
    if (p.size() > 10 || n.size() > 10 || p.find_first_not_of("0123456789") != std::string::npos ||
        n.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long long pv = std::stoull(p), nv = std::stoull(n);
    if (nv > UINT32_MAX)
        return false;
    *pid = static_cast<unsigned long>(pv);
    *number = static_cast<unsigned>(nv);
    return true;
}

// The names of the entries of `dir` (empty when it cannot be listed).
std::vector<std::string> entries_of(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw; an error part way ends the loop, and the names found so
    // far are returned.
    for (fs::directory_iterator it(fs::path(std::u8string(dir.begin(), dir.end())), ec), end;
         !ec && it != end; it.increment(ec)) {
        std::u8string u = it->path().filename().u8string();
        names.emplace_back(u.begin(), u.end());
    }
    return names;
}

// A name beside `target` that nothing stands at yet, made a hard link of it (or, where the
// file system has none, the target moved there): where the earlier file is kept while
// commit_together renames.
bool keep_aside(const std::string& target, std::string* backup, bool* moved, std::string* error) {
    const unsigned long pid = process_id();
    *moved = false;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string name = temp_name(target, pid, next_temp_number(attempt > 0));
        if (file_exists(name))
            continue;
        if (link_file(target, name, error)) {
            *backup = name;
            return true;
        }
        // The link may have failed because someone took the name since the check above, and then
        // another name is worth trying. If the name is still free, the link itself is not possible
        // here.
        if (file_exists(name))
            continue;
        if (!MOVE_ASIDE_WHEN_UNLINKABLE)
            return false;
        // After this the target's name is empty until the new file is committed. `*moved` records
        // that, so that giving up renames the file back instead of deleting the backup.
        if (!rename_file(target, name, error))
            return false;
        *backup = name;
        *moved = true;
        return true;
    }
    *error = "no free temporary name beside it";
    return false;
}

}  // namespace

// Counts up as long as names are free. Once a name was taken it turns to random numbers, which
// skip past a run of leftover names that counting would hit one by one.
unsigned next_temp_number(bool taken) {
    if (!taken)
        return temp_counter++;
    static std::mutex m;
    static std::mt19937 random{std::random_device{}()};
    // The generator changes its state on each call and is not safe to share between threads
    // without the lock.
    std::lock_guard<std::mutex> hold(m);
    return static_cast<unsigned>(random());
}

// Only the exact text "1" selects replacing; null and anything else, such as "0" or "true", select
// following links.
LinkPolicy typed_output_policy(const char* derived_outputs) {
    return derived_outputs != nullptr && std::strcmp(derived_outputs, "1") == 0
               ? LinkPolicy::replace
               : LinkPolicy::follow;
}

void remove_stale_temp_files(const std::string& target) {
    StaleTempSweep().remove_for(target);
}

StaleTempSweep::StaleTempSweep() : self_(process_id()) {}

void StaleTempSweep::remove_for(const std::string& target) {
    const std::string dir = dir_name(target);
    auto at = dirs_.find(dir);
    if (at == dirs_.end()) {
        // Only names of temp_name's form are kept, by the part before ".tmp-".
        Listing listing;
        for (std::string& name : entries_of(dir)) {
            unsigned long pid = 0;
            unsigned number = 0;
            if (temp_name_parts(name, &pid, &number))
                listing.by_stem.emplace(name.substr(0, name.rfind(".tmp-")), std::move(name));
        }
        at = dirs_.emplace(dir, std::move(listing)).first;
    }
    const std::string stem = base_name(target);
    const unsigned long self = self_;
    auto check = [&](const std::string& name) {
        unsigned long pid = 0;
        unsigned number = 0;
        // Only the exact name this target's writer would give, so no other file matches.
        if (!temp_name_parts(name, &pid, &number) || pid == self ||
            base_name(temp_name(target, pid, number)) != name) {
            return;
        }
        const std::string path = join_path(dir, name);
        if (temp_file_abandoned(path, pid))
            remove_file(path);
    };
    // A name temp_name had to shorten has a shorter stem: those few are all tried.
    const bool shortened = base_name(temp_name(target, UINT32_MAX, UINT32_MAX)).size() >= kNameMax;
    if (shortened) {
        for (const auto& [s, name] : at->second.by_stem) check(name);
        return;
    }
    auto [from, to] = at->second.by_stem.equal_range(stem);
    for (auto it = from; it != to; ++it) check(it->second);
}

// Commits several open outputs so that a failure undoes the earlier ones. First each existing
// target gets a backup name, then each file is committed, and only then are the backups removed.
// The renames still happen one after another, so another process can see some new files beside old
// ones. The pointers stay the caller's.
bool commit_together(const std::vector<OutputFile*>& files, std::string* error) {
    struct Aside {
        std::string backup;  // the earlier file's other name; empty when there was none
        bool moved = false;  // the earlier file no longer stands at its name
    };
    std::vector<Aside> aside(files.size());
    // Undoes the first `done` commits, last one first. Renaming a backup over its target restores
    // the earlier file and uses up the backup name in one step. Errors are dropped so that the
    // caller's message keeps the first cause.
    auto put_back = [&](size_t done) {
        for (size_t j = done; j-- > 0;) {
            const std::string& target = files[j]->target();
            std::string ignored;
            if (!aside[j].backup.empty())
                rename_file(aside[j].backup, target, &ignored);
            else
                remove_file(target);
            aside[j].backup.clear();
        }
    };
    // `renamed` splits the list: files before it are put back, the rest were never renamed. If the
    // second of three commits fails, give_up(1) restores file 0, then clears up files 1 and 2.
    auto give_up = [&](size_t renamed) {
        put_back(renamed);
        for (size_t j = renamed; j < files.size(); ++j) {
            std::string ignored;
            // A moved file must go back to its name. A linked one still stands there, so only its
            // extra name is removed.
            if (aside[j].moved)
                rename_file(aside[j].backup, files[j]->target(), &ignored);
            else if (!aside[j].backup.empty())
                remove_file(aside[j].backup);
            files[j]->discard();
        }
        return false;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        OutputFile& f = *files[i];
        // The Aside entry stays empty for these: there is no earlier file to keep, or the output
        // is written in place.
        if (f.direct() || !file_exists(f.target()))
            continue;
        std::string why;
        if (!replaceable(f.target(), &why) ||
            !keep_aside(f.target(), &aside[i].backup, &aside[i].moved, &why)) {
            *error = quoted(f.target()) + " cannot be replaced: " + why;
            return give_up(0);
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::string why;
        if (!files[i]->commit(&why)) {
            *error = quoted(files[i]->target()) + ": " + why +
                     (i > 0 ? "; the files renamed before it were put back" : "");
            return give_up(i);
        }
    }
    // Reached only when every commit succeeded. A backup that cannot be removed is left behind and
    // does not turn success into failure.
    for (Aside& a : aside) {
        if (!a.backup.empty())
            remove_file(a.backup);
    }
    return true;
}

// A failed close goes unnoticed here; call close() first where the error matters.
File::~File() {
    reset();
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning an object to itself would close the handle and lose it.
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

bool InputFile::read(void* data, size_t n, size_t* got, std::string* error) {
    // Never asks for more than was there at open: with 3 bytes left and room for 10, it asks for
    // 3. The cast is safe because that branch is taken only when left_ is at most `n`.
    size_t want = n < left_ ? n : static_cast<size_t>(left_);
    *got = 0;
    if (want == 0)
        return true;
    if (!file_.read(data, want, got, error))
        return false;
    left_ -= *got;
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error,
               uint64_t limit) {
    InputFile in;
    if (!in.open(path, error))
        return false;
    // Checked before the buffer is allocated, so an oversized file costs no memory. The SIZE_MAX
    // test matters where size_t is narrower than 64 bits.
    if (in.size() > limit || in.size() > SIZE_MAX) {
        *error = "it holds " + std::to_string(in.size()) + " bytes, more than the " +
                 std::to_string(limit) + " that can be read";
        return false;
    }
    out->resize(static_cast<size_t>(in.size()));
    size_t got = 0;
    if (!in.read(out->data(), out->size(), &got, error))
        return false;
    // Catches a file that shrank after it was opened. Growth is not noticed, since InputFile::read
    // stops at the size found at open.
    if (got != out->size()) {
        *error = "it changed while it was read (" + std::to_string(got) + " of " +
                 std::to_string(out->size()) + " bytes)";
        return false;
    }
    return true;
}

bool read_file_prefix(const std::string& path, size_t n, std::vector<uint8_t>* out, uint64_t* size,
                      std::string* error) {
    InputFile in;
    if (!in.open(path, error))
        return false;
    // Gives the size of the whole file, not of the prefix: for 100 bytes and `n` 16, `*size` is
    // 100 and `out` holds 16.
    if (size != nullptr)
        *size = in.size();
    out->resize(in.size() < n ? static_cast<size_t>(in.size()) : n);
    size_t got = 0;
    if (!in.read(out->data(), out->size(), &got, error))
        return false;
    // A file that shrank meanwhile just gives a shorter prefix here, where read_file would report
    // an error.
    out->resize(got);
    return true;
}

bool write_file(const std::string& path, const void* data, size_t size, LinkPolicy policy,
                std::string* error) {
    OutputFile out;
    // Each step runs only if the one before succeeded. If one fails, the destructor of `out`
    // discards the temporary file.
    return out.open(path, policy, error) && out.write(data, size, error) && out.commit(error);
}

std::string temp_name(const std::string& target, unsigned long pid, unsigned counter) {
    const std::string suffix = ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter);
    const size_t start = base_name_start(target);
    std::string name = target.substr(start);
    if (name.size() + suffix.size() > kNameMax) {
        // The name is shortened and the suffix kept whole, since temp_name_parts must read it
        // back. With a limit of 255, a 250-byte name and ".tmp-412-7" (10 bytes) keep 245. If byte
        // 245 is the second byte of a character, the cut moves back and drops that character
        // entirely.
        size_t keep = kNameMax - suffix.size();
        // Cut before a UTF-8 continuation byte never: back up to a character's start.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    return target.substr(0, start) + name + suffix;
}

void remove_temp_files(const std::string& target, unsigned long pid) {
    namespace fs = std::filesystem;
    // Every name temp_name gives for this process: its first one less the counter, then
    // digits only.
    const std::string first = temp_name(target, pid, 0);
    // The counter 0 adds exactly one character, so dropping the last leaves a lead such as
    // "a.txt.tmp-412-". Its closing hyphen keeps process 4123 from matching 412.
    const std::string lead = base_name(first.substr(0, first.size() - 1));
    const std::string dir = dir_name(target);
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(std::u8string(dir.begin(), dir.end())), ec), end;
         !ec && it != end; it.increment(ec)) {
        std::u8string u = it->path().filename().u8string();
        std::string name(u.begin(), u.end());
        if (name.size() > lead.size() && name.compare(0, lead.size(), lead) == 0 &&
            name.find_first_not_of("0123456789", lead.size()) == std::string::npos) {
            remove_file(join_path(dir, name));
        }
    }
}

// An output that was never committed leaves no temporary file behind, which is what cleans up on
// every early return.
OutputFile::~OutputFile() {
    discard();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      direct_(other.direct_),
      keep_mode_(other.keep_mode_),
      mode_(other.mode_),
      keep_owner_(other.keep_owner_),
      owner_(other.owner_),
      group_(other.group_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // This object's own uncommitted temporary file is deleted before its name is overwritten;
        // otherwise it would be left on disk.
        discard();
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
        // A moved-from string has no guaranteed value, so it is exchanged for an empty one.
        // Otherwise the destructor of `other` could delete the file that now belongs here.
        temp_ = std::exchange(other.temp_, {});
        direct_ = other.direct_;
        keep_mode_ = other.keep_mode_;
        mode_ = other.mode_;
        keep_owner_ = other.keep_owner_;
        owner_ = other.owner_;
        group_ = other.group_;
    }
    return *this;
}

bool OutputFile::write(const void* data, size_t n, std::string* error) {
    if (!file_.is_open()) {
        *error = "the file is not open";
        return false;
    }
    return file_.write(data, n, error);
}

bool OutputFile::write_at(uint64_t offset, const void* data, size_t n, std::string* error) {
    // A direct output is a pipe or device, which has no positions to go back to, so callers must
    // write it in order.
    if (!file_.is_open() || direct_) {
        *error = "the file cannot be written at an offset";
        return false;
    }
    return file_.write_at(offset, data, n, error);
}

// Takes an errno value. The text is copied at once, because std::strerror may reuse its buffer on
// the next call.
std::string error_text(int errnum) {
    return std::strerror(errnum);
}

// Decides whether two outputs would end up as one file, from the cheapest test to the last: equal
// target names, then file identity, then the same name in the same directory.
bool same_output(const std::string& a, LinkPolicy pa, const std::string& b, LinkPolicy pb) {
    // A path that cannot be followed (a refused link, a loop) is written by no one: the
    // write itself reports it.
    std::string ta, tb, ignored;
    if (!output_target(a, pa, &ta, &ignored) || !output_target(b, pb, &tb, &ignored))
        return false;
    if (ta == tb)
        return true;
    // The targets are what the writes replace: a link standing there is itself the file.
    FileId x, y;
    const bool has_x = file_id(ta, &x, false), has_y = file_id(tb, &y, false);
    // If only one exists they cannot be the same file; if both do, their identities decide.
    if (has_x || has_y)
        return has_x && has_y && x == y;
    // Neither exists yet: one name in one directory is one file to be.
    if (!same_file_name(base_name(ta), base_name(tb)))
        return false;
    const std::string da = dir_name(ta), db = dir_name(tb);
    // Directories spelt differently are compared by identity: for "out/a.txt" and "./out/a.txt",
    // neither existing yet, "out" and "./out" are one directory, so the outputs are the same.
    return da == db || same_file(da, db);
}

}  // namespace platform
