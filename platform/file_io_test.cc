#include "platform/file_io.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/lock.h"
#include "platform/path.h"
#include "platform/utf8.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileIo : public testing::Test {
  protected:
    void SetUp() override { dir_ = temp_.path(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<uint8_t> read(const std::string& p) {
        std::vector<uint8_t> data;
        std::string error;
        EXPECT_TRUE(platform::read_file(p, &data, &error)) << p << ": " << error;
        return data;
    }
    void write(const std::string& p, const std::vector<uint8_t>& data,
               platform::LinkPolicy policy = platform::LinkPolicy::replace) {
        std::string error;
        ASSERT_TRUE(platform::write_file(p, data.data(), data.size(), policy, &error)) << error;
    }

    test_support::TempDir temp_;
    fs::path dir_;
};

TEST_F(FileIo, WholeFilesReplacedAndReadBackAsRawBytes) {
    // CR, LF and Ctrl-Z would be altered by any text-mode stream.
    std::vector<uint8_t> data = {0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x0A};
    write(path("bytes.bin"), data);
    EXPECT_EQ(read(path("bytes.bin")), data);
    write(path("bytes.bin"), {1, 2});
    EXPECT_EQ(read(path("bytes.bin")), (std::vector<uint8_t>{1, 2}));
    uint64_t size = 0;
    ASSERT_TRUE(platform::file_size(path("bytes.bin"), &size));
    EXPECT_EQ(size, 2u);
    write(path("empty.bin"), {});
    EXPECT_TRUE(read(path("empty.bin")).empty());
    // No temporary file is left beside the results.
    EXPECT_EQ(names(), (std::vector<std::string>{"bytes.bin", "empty.bin"}));
    EXPECT_TRUE(platform::remove_file(path("bytes.bin")));
    EXPECT_FALSE(platform::file_exists(path("bytes.bin")));
    EXPECT_FALSE(platform::remove_file(path("bytes.bin")));
}

TEST_F(FileIo, ReadingFailsWithTheCause) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(platform::read_file(path("missing.bin"), &out, &error));
    EXPECT_FALSE(error.empty());
    uint64_t size;
    EXPECT_FALSE(platform::file_size(path("missing.bin"), &size));
    int64_t mtime;
    EXPECT_FALSE(platform::file_mtime(path("missing.bin"), &mtime));
    // A directory is refused before anything is read.
    fs::create_directory(dir_ / "sub");
    EXPECT_FALSE(platform::read_file(path("sub"), &out, &error));
    EXPECT_EQ(error, "it is a directory, not a regular file");
    EXPECT_FALSE(platform::file_size(path("sub"), &size, &error));
    EXPECT_EQ(platform::non_regular_kind(path("sub")), "a directory");
    // More than the limit is refused without reading.
    write(path("ten.bin"), std::vector<uint8_t>(10, 7));
    EXPECT_FALSE(platform::read_file(path("ten.bin"), &out, &error, 9));
    EXPECT_NE(error.find("more than the 9"), std::string::npos) << error;
    EXPECT_TRUE(platform::read_file(path("ten.bin"), &out, &error, 10));
    std::vector<uint8_t> prefix;
    ASSERT_TRUE(platform::read_file_prefix(path("ten.bin"), 4, &prefix, &size, &error));
    EXPECT_EQ(prefix, std::vector<uint8_t>(4, 7));
    EXPECT_EQ(size, 10u);
}

TEST_F(FileIo, AFailedWriteLeavesTheEarlierFileAndNoTrace) {
    write(path("keep.bin"), {1, 2, 3});
    {
        platform::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(path("keep.bin"), platform::LinkPolicy::replace, &error));
        ASSERT_TRUE(out.write("new", 3, &error));
        EXPECT_EQ(read(path("keep.bin")), (std::vector<uint8_t>{1, 2, 3}));
        // Dropped without a commit.
    }
    EXPECT_EQ(read(path("keep.bin")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(names(), std::vector<std::string>{"keep.bin"});
    // A directory in the way: the rename fails, nothing is left.
    fs::create_directory(dir_ / "taken");
    std::string error;
    EXPECT_FALSE(
        platform::write_file(path("taken"), "x", 1, platform::LinkPolicy::replace, &error));
    EXPECT_FALSE(platform::write_file(path("no-such-dir/out.bin"), "x", 1,
                                      platform::LinkPolicy::replace, &error));
    EXPECT_EQ(names(), (std::vector<std::string>{"keep.bin", "taken"}));
}

TEST_F(FileIo, TemporaryNamesFitAndCanBeFound) {
    std::string name = platform::temp_name("fw/app_crc.bin", 1234, 7);
    EXPECT_EQ(name, "fw/app_crc.bin.tmp-1234-7");
    std::string long_name = std::string(250, 'a') + "\xC3\xA4" + ".bin";
    std::string shortened = platform::temp_name("d/" + long_name, 99999, 12);
    EXPECT_EQ(shortened.size() - 2, platform::NAME_COMPONENT_MAX);
    EXPECT_TRUE(shortened.ends_with(".tmp-99999-12"));
    // A temporary file of a killed writer is found by its writer's process id.
    write(path("out.bin.tmp-4242-0"), {1});
    write(path("out.bin.tmp-4242-17"), {1});
    write(path("out.bin.tmp-777-0"), {1});
    platform::remove_temp_files(path("out.bin"), 4242);
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin.tmp-777-0"});
}

TEST_F(FileIo, SameFileByIdentity) {
    write(path("fw.bin"), {1});
    write(path("other.bin"), {1});
    EXPECT_TRUE(platform::same_file(path("fw.bin"), path("fw.bin")));
    EXPECT_TRUE(platform::same_file(path("fw.bin"), (dir_ / "." / "fw.bin").string()));
    EXPECT_FALSE(platform::same_file(path("fw.bin"), path("other.bin")));
    EXPECT_FALSE(platform::same_file(path("fw.bin"), path("missing.bin")));
    fs::create_hard_link(dir_ / "fw.bin", dir_ / "hard.bin");
    EXPECT_TRUE(platform::same_file(path("fw.bin"), path("hard.bin")));
}

// Modification times before 1970 and past 2038 and 2106, which the package header keeps
// cut to 32 bits, must read back exactly on every platform.
TEST_F(FileIo, ModificationTimesOverTheWholeRange) {
    write(path("t.bin"), {1});
    for (int64_t t : {int64_t{-1}, int64_t{0}, int64_t{2147483647}, int64_t{4294967295},
                      int64_t{4294967301}, int64_t{5858162946}}) {
        ASSERT_TRUE(platform::set_file_mtime(path("t.bin"), t)) << t;
        int64_t back = 0;
        ASSERT_TRUE(platform::file_mtime(path("t.bin"), &back));
        EXPECT_EQ(back, t);
        platform::InputFile in;
        std::string error;
        ASSERT_TRUE(in.open(path("t.bin"), &error));
        EXPECT_EQ(in.mtime(), t);
    }
}

TEST(Path, ComponentsAndJoins) {
    EXPECT_EQ(platform::base_name("fw/app.bin"), "app.bin");
    EXPECT_EQ(platform::base_name("app.bin"), "app.bin");
    EXPECT_EQ(platform::dir_name("fw/app.bin"), "fw");
    EXPECT_EQ(platform::dir_name("app.bin"), ".");
    EXPECT_EQ(platform::dir_name("/app.bin"), "/");
    EXPECT_EQ(platform::join_path("", "a"), "a");
    EXPECT_TRUE(platform::has_path_separator("a/b"));
    EXPECT_FALSE(platform::has_path_separator("ab"));
    EXPECT_EQ(platform::quoted("x"), "\"x\"");
}

#ifndef _WIN32

TEST_F(FileIo, NonRegularInputsAreRefusedWithoutWaiting) {
    std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> out;
    std::string error;
    // No writer ever opens the FIFO: the read must not wait for one.
    EXPECT_FALSE(platform::read_file(fifo, &out, &error));
    EXPECT_EQ(error, "it is a FIFO, not a regular file");
    EXPECT_FALSE(platform::read_file("/dev/zero", &out, &error));
    EXPECT_EQ(error, "it is a character device, not a regular file");
    EXPECT_EQ(platform::non_regular_kind("/dev/null"), "a character device");
}

TEST_F(FileIo, LinksAreWrittenThroughOrReplacedAsAsked) {
    write(path("target.bin"), {1});
    fs::create_symlink("target.bin", dir_ / "typed.bin");
    fs::create_symlink("target.bin", dir_ / "derived.bin");
    // A path the user typed: the target gets the bytes, the link stays a link.
    write(path("typed.bin"), {2}, platform::LinkPolicy::follow);
    EXPECT_TRUE(fs::is_symlink(dir_ / "typed.bin"));
    EXPECT_EQ(read(path("target.bin")), std::vector<uint8_t>{2});
    // A derived name: the link is replaced by the file, its target untouched.
    write(path("derived.bin"), {3}, platform::LinkPolicy::replace);
    EXPECT_FALSE(fs::is_symlink(dir_ / "derived.bin"));
    EXPECT_EQ(read(path("derived.bin")), std::vector<uint8_t>{3});
    EXPECT_EQ(read(path("target.bin")), std::vector<uint8_t>{2});
    // A dangling typed link creates its target.
    fs::create_symlink("new.bin", dir_ / "dangling.bin");
    write(path("dangling.bin"), {4}, platform::LinkPolicy::follow);
    EXPECT_EQ(read(path("new.bin")), std::vector<uint8_t>{4});
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.bin"));
}

TEST_F(FileIo, DevicesAreWrittenDirectlyAndModesKept) {
    std::string error;
    EXPECT_TRUE(platform::write_file("/dev/null", "abc", 3, platform::LinkPolicy::follow, &error))
        << error;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A full device fails the write.
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(
            platform::write_file("/dev/full", "abc", 3, platform::LinkPolicy::follow, &error));
    }
    write(path("mode.bin"), {1});
    ASSERT_EQ(::chmod(path("mode.bin").c_str(), 0640), 0);
    write(path("mode.bin"), {2});
    struct stat st;
    ASSERT_EQ(::stat(path("mode.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A later rename that fails after every check passed: the files renamed before it are put
// back as they were (an earlier file byte for byte, a new name deleted).
TEST_F(FileIo, FilesCommittedTogetherArePutBackWhenALaterRenameFails) {
    fs::create_directory(dir_ / "a");
    fs::create_directory(dir_ / "b");
    write(path("a/old.bin"), {1, 2, 3});
    platform::OutputFile replaced, added, refused;
    std::string error;
    ASSERT_TRUE(replaced.open(path("a/old.bin"), platform::LinkPolicy::replace, &error)) << error;
    ASSERT_TRUE(added.open(path("a/new.bin"), platform::LinkPolicy::replace, &error)) << error;
    ASSERT_TRUE(refused.open(path("b/late.bin"), platform::LinkPolicy::replace, &error)) << error;
    for (platform::OutputFile* f : {&replaced, &added, &refused})
        ASSERT_TRUE(f->write("new", 3, &error)) << error;
    // The last directory takes no new name any more (root passes mode bits, not chattr).
    const std::string b = path("b");
    const bool root = ::geteuid() == 0;
    if (root && std::system(("chattr +i '" + b + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs chattr to make a directory refuse a rename as root";
    if (!root) {
        ASSERT_EQ(::chmod(b.c_str(), 0555), 0);
    }
    bool ok = platform::commit_together({&replaced, &added, &refused}, &error);
    if (root)
        (void)!std::system(("chattr -i '" + b + "'").c_str());
    else
        ::chmod(b.c_str(), 0755);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("late.bin"), std::string::npos) << error;
    EXPECT_NE(error.find("put back"), std::string::npos) << error;
    EXPECT_EQ(read(path("a/old.bin")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir_ / "a/new.bin"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> in_a;
    for (auto& e : fs::directory_iterator(dir_ / "a")) in_a.push_back(e.path().filename().string());
    // (The last file's temporary file may stay in b/, which took no change while it was
    // made immutable; nothing of it has a final name.)
    EXPECT_EQ(in_a, std::vector<std::string>{"old.bin"});
    EXPECT_FALSE(fs::exists(dir_ / "b/late.bin"));
}

TEST(DirectoryLock, HeldUntilItsProcessDiesAndLeavesNothing) {
    test_support::TempDir dir;
    std::string error;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::DirectoryLock held;
        std::string e;
        if (held.acquire(dir.path(), {}, &e) != platform::DirectoryLock::Outcome::held)
            ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    platform::DirectoryLock mine;
    EXPECT_FALSE(mine.try_acquire(dir.path(), &error));  // the child holds it
    EXPECT_EQ(error, "");
    // Another spelling of the same directory meets the same lock.
    EXPECT_FALSE(mine.try_acquire(dir.path() + "/.", &error));
    // A wait that is asked to stop ends at once; one with a limit ends at its limit, having
    // said after its notice time that it waits.
    platform::LockWait stop;
    stop.stop = [] { return true; };
    EXPECT_EQ(mine.acquire(dir.path(), stop, &error), platform::DirectoryLock::Outcome::stopped);
    platform::LockWait brief;
    brief.limit_seconds = 0.3;
    brief.notice_after_seconds = 0.1;
    int notices = 0;
    brief.notice = [&notices] { ++notices; };
    EXPECT_EQ(mine.acquire(dir.path(), brief, &error), platform::DirectoryLock::Outcome::timed_out);
    EXPECT_EQ(notices, 1);
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    // Its death released it.
    EXPECT_EQ(mine.acquire(dir.path(), {}, &error), platform::DirectoryLock::Outcome::held)
        << error;
    EXPECT_TRUE(mine.held());
    ::close(ready[0]);
    ::close(ready[1]);
    // While held the lock file is all the lock made, and it goes when the lock is let go
    // (the one the killed child left was taken over).
    std::vector<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{platform::LOCK_FILE_NAME});
    mine.release();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // A missing directory is a failure with its cause.
    platform::DirectoryLock none;
    EXPECT_EQ(none.acquire(dir.path() + "/missing", {}, &error),
              platform::DirectoryLock::Outcome::failed);
    EXPECT_NE(error, "");
}

#endif

#ifdef _WIN32
// A file that another process holds open for a moment (another run's check, a virus
// scanner) does not fail the rename over it: the rename is tried again until it is let go.
TEST_F(FileIo, ARenameOverAFileHeldOpenForAMomentWaitsForIt) {
    write(path("image.bin"), {1});
    HANDLE held = CreateFileW(platform::widen(path("image.bin")).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        Sleep(50);
        CloseHandle(held);
    });
    write(path("image.bin"), {2});
    release.join();
    EXPECT_EQ(read(path("image.bin")), (std::vector<uint8_t>{2}));
}
#endif

}  // namespace
