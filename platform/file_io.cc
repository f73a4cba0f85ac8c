// The parts of file input and output that are the same on every platform.
#include "platform/file_io.h"

#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/path.h"

namespace platform {

namespace {

constexpr size_t kNameMax = NAME_COMPONENT_MAX;

}  // namespace

File::~File() {
    reset();
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

bool InputFile::read(void* data, size_t n, size_t* got, std::string* error) {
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
    if (in.size() > limit || in.size() > SIZE_MAX) {
        *error = "it holds " + std::to_string(in.size()) + " bytes, more than the " +
                 std::to_string(limit) + " that can be read";
        return false;
    }
    out->resize(static_cast<size_t>(in.size()));
    size_t got = 0;
    if (!in.read(out->data(), out->size(), &got, error))
        return false;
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
    if (size != nullptr)
        *size = in.size();
    out->resize(in.size() < n ? static_cast<size_t>(in.size()) : n);
    size_t got = 0;
    if (!in.read(out->data(), out->size(), &got, error))
        return false;
    out->resize(got);
    return true;
}

bool write_file(const std::string& path, const void* data, size_t size, LinkPolicy policy,
                std::string* error) {
    OutputFile out;
    return out.open(path, policy, error) && out.write(data, size, error) && out.commit(error);
}

std::string temp_name(const std::string& target, unsigned long pid, unsigned counter) {
    const std::string suffix = ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter);
    const size_t start = base_name_start(target);
    std::string name = target.substr(start);
    if (name.size() + suffix.size() > kNameMax) {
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
        discard();
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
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
    if (!file_.is_open() || direct_) {
        *error = "the file cannot be written at an offset";
        return false;
    }
    return file_.write_at(offset, data, n, error);
}

std::string error_text(int errnum) {
    return std::strerror(errnum);
}

bool same_output(const std::string& a, LinkPolicy pa, const std::string& b, LinkPolicy pb) {
    std::string ta, tb;
    if (!output_target(a, pa, &ta, nullptr) || !output_target(b, pb, &tb, nullptr))
        return false;
    if (ta == tb)
        return true;
    // The targets are what the writes replace: a link standing there is itself the file.
    FileId x, y;
    const bool has_x = file_id(ta, &x, false), has_y = file_id(tb, &y, false);
    if (has_x || has_y)
        return has_x && has_y && x == y;
    // Neither exists yet: one name in one directory is one file to be.
    if (!same_file_name(base_name(ta), base_name(tb)))
        return false;
    const std::string da = dir_name(ta), db = dir_name(tb);
    return da == db || same_file(da, db);
}

}  // namespace platform
