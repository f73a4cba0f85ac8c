// The programs on machines where other users, cleaners and mistakes share the directories:
// links planted at the names tarvik's companions write, a lock that others cannot take
// away or block, images replaced together, temporary files that do not outlive their run,
// and programs started with standard descriptors closed. Each case shows that what the
// user had is kept byte for byte.
//
// A second user is a numeric uid through setpriv (root only); a case that needs what the
// machine lacks (root, setpriv, a mount namespace, chattr) skips, saying why. What the
// second user runs and reads lies in temporary directories open to it, never in the build
// tree, which may lie where only its owner can enter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/lock.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::exists;
using test_support::read_bytes;
using test_support::RunResult;
using test_support::TempDir;
using test_support::windows_tools;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMtime = 1700000000;
constexpr uid_t kOtherUid = 12345;
constexpr uid_t kThirdUid = 12346;
const char kRefused[] = "symbolic link of another user in a directory others can write";
const std::vector<std::string> kIntermediates = {"app_crc.bin",     "app.zox", "app_hdr.bin",
                                                 "app_hdr_crc.bin", "app.out", "app_hdr.out"};

// A one-partition configuration: block-CRC "app" of `size` bytes for `firmware`.
std::string config_text(const std::string& firmware, const std::string& version = "1.0",
                        unsigned size = 8192) {
    return "{\"magic\": \"sorva\", \"version\": \"1\", \"count\": 1, \"section\": [{\"partition\": "
           "\"app\", \"firmware\": \"" +
           firmware + "\", \"version\": \"" + version +
           "\", \"start_addr\": \"0x0\", \"size\": \"" + std::to_string(size) + "\"}]}\n";
}

void put_firmware(const std::string& path, size_t n, uint32_t seed) {
    fs::create_directories(fs::path(path).parent_path());
    test_support::write_bytes(path, test_support::random_bytes(n, seed));
    test_support::set_mtime(path, kMtime);
}

using test_support::snapshot;

bool has_temp_files(const std::string& dir) {
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp-") != std::string::npos)
            return true;
    }
    return false;
}

// True when this machine lets the test act as another user.
std::string why_no_second_user() {
    if (windows_tools())
        return "other users are tested on POSIX";
    if (::geteuid() != 0)
        return "needs root to act as a second user";
    if (std::system("setpriv --reuid=12345 --regid=12345 --clear-groups true 2>/dev/null") != 0)
        return "setpriv cannot change to uid 12345 here";
    return {};
}

// Why another user cannot reach the temporary directories of the test, or nothing when it
// can: every directory above them must let others pass (TMPDIR in a home of mode 0700
// would not).
std::string why_others_cannot_enter_temp() {
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
    for (fs::path p = temp;; p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return "other users cannot enter " + p.string() + ", which holds the temporary " +
                   "directory " + temp.string() + " (TMPDIR)";
        if (p == p.root_path())
            return {};
    }
}

// What the test makes for another user to read is open to others, whatever umask the test
// was started with (with 077 the second user could read none of it).
class UmaskOpenToOthers {
  public:
    UmaskOpenToOthers() : previous_(::umask(022)) {}
    ~UmaskOpenToOthers() { ::umask(previous_); }
    UmaskOpenToOthers(const UmaskOpenToOthers&) = delete;
    UmaskOpenToOthers& operator=(const UmaskOpenToOthers&) = delete;

  private:
    mode_t previous_;
};

std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// A child started with each standard descriptor either closed (`closed`), or the null
// device, except standard error, which goes to `err_path` when given. `before_exec` runs
// in the child just before exec. Through the emulator when one is set.
pid_t spawn(std::vector<std::string> argv, const std::string& cwd,
            const std::vector<std::string>& env = {}, const std::string& err_path = "",
            const std::vector<int>& closed = {},
            const std::function<void()>& before_exec = nullptr) {
    if (const char* emulator = std::getenv("ZOX_TOOL_EMULATOR");
        emulator && *emulator && argv[0] != "setpriv")
        argv.insert(argv.begin(), emulator);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        int err =
            err_path.empty() ? null : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        for (int fd : closed) ::close(fd);
        if (null > 2)
            ::close(null);
        if (err > 2 && err != null)
            ::close(err);
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // The signals as a terminal gives them, whether the test runs in the background
        // of a shell (SIGINT ignored) or not.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        if (before_exec)
            before_exec();
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// The raw wait status of `pid`.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until `done` holds, for at most `seconds`.
bool eventually(const std::function<bool()>& done, double seconds = 20) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A working directory for tarvik with fw/app.bin and its configuration.
struct Work {
    TempDir dir;
    explicit Work(size_t firmware_size = 600, uint32_t seed = 1) {
        put_firmware(dir / "fw/app.bin", firmware_size, seed);
        test_support::write_text(dir / "config.json", config_text("fw/app.bin"));
    }
};

// --- Links planted at the companions' outputs ------------------------------------------

TEST(SharedMachine, LinksPlantedWhileTarvikRunsNeverRedirectAWrite) {
    if (windows_tools())
        GTEST_SKIP() << "symbolic links are a POSIX matter here";
    Work work;
    RunResult first = test_support::run({test_support::tool("tarvik")}, work.dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const Bytes image = read_bytes(work.dir / "all_1.0.bin");
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    test_support::write_text(victim, "precious, root only");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    // `ln -sfn` at every intermediate name, as fast as it goes, both as a delete and a new
    // link and as a link renamed over the name.
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        for (unsigned round = 0; !stop; ++round) {
            for (const std::string& name : kIntermediates) {
                std::string at = work.dir / ("fw/" + name);
                if (round % 2 == 0) {
                    ::unlink(at.c_str());
                    (void)!::symlink(victim.c_str(), at.c_str());
                } else {
                    std::string planted = at + ".planted";
                    (void)!::symlink(victim.c_str(), planted.c_str());
                    (void)!::rename(planted.c_str(), at.c_str());
                }
            }
        }
    });
    int succeeded = 0;
    for (int run = 0; run < 200; ++run) {
        RunResult r = test_support::run({test_support::tool("tarvik")}, work.dir.path());
        if (r.status == 0) {
            ++succeeded;
            EXPECT_EQ(read_bytes(work.dir / "all_1.0.bin"), image) << "run " << run;
        }
        ASSERT_EQ(test_support::read_text(victim), "precious, root only") << "run " << run;
    }
    stop = true;
    planter.join();
    struct stat after;
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(test_support::list_dir(elsewhere.path()), std::vector<std::string>{"victim"});
    std::printf("%d of 200 runs succeeded beside the planted links\n", succeeded);
}

// The rule of Linux's fs.protected_symlinks for the paths a user types, in every directory
// others can write: quilver -o, encrypt's OUTPUT and zoxtool -o.
TEST(SharedMachine, TypedOutputsRefuseAnotherUsersLinkInADirectoryOthersCanWrite) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link of another user (chown -h)";
    struct Program {
        std::string name;
        std::function<std::vector<std::string>(const std::string& out)> argv;
    };
    const std::vector<Program> programs = {
        {"quilver",
         [](const std::string& out) {
             return std::vector<std::string>{test_support::tool("quilver"),
                                             "-f",
                                             "fw.bin",
                                             "-v",
                                             "1.0",
                                             "-p",
                                             "app",
                                             "-o",
                                             out};
         }},
        {"encrypt",
         [](const std::string& out) {
             return std::vector<std::string>{test_support::tool("encrypt"), "fw.bin", out};
         }},
        {"zoxtool",
         [](const std::string& out) {
             return std::vector<std::string>{
                 test_support::tool("zoxtool"), "export", "fw.bin", "-o", out, "--format", "ihex"};
         }},
    };
    struct Case {
        std::string name;
        mode_t dir_mode;
        uid_t dir_owner, link_owner;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link, sticky world-writable directory", 01777, 0, kOtherUid, false},
        {"the caller's link there", 01777, 0, 0, true},
        {"another user's link, group-writable directory", 0775, 0, kOtherUid, false},
        {"the directory owner's link in its world-writable directory", 0777, kOtherUid, kOtherUid,
         true},
        {"another user's link where only the owner writes", 0755, 0, kOtherUid, true},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(p.name + ": " + c.name);
            TempDir d;
            put_firmware(d / "fw.bin", 3000, 2);
            RunResult plain = test_support::run(p.argv("plain.out"), d.path());
            ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
            const Bytes expected = read_bytes(d / "plain.out");
            const std::string victim = d / "victim";
            test_support::write_text(victim, "precious");
            fs::create_directory(d / "shared");
            ASSERT_EQ(::chmod((d / "shared").c_str(), c.dir_mode), 0);
            ASSERT_EQ(::chown((d / "shared").c_str(), c.dir_owner, c.dir_owner), 0);
            const std::string link = d / "shared/out";
            ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

            RunResult r = test_support::run(p.argv("shared/out"), d.path());
            EXPECT_TRUE(fs::is_symlink(link));
            if (c.followed) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_EQ(read_bytes(victim), expected);
            } else {
                EXPECT_NE(r.status, 0) << r.out << r.err;
                EXPECT_EQ(test_support::read_text(victim), "precious");
                const std::string said = r.out + r.err;
                EXPECT_NE(said.find(kRefused), std::string::npos) << said;
                EXPECT_NE(said.find("shared/out"), std::string::npos) << said;
                // One line says it (zoxtool adds its result line, as for any unwritable output).
                EXPECT_EQ(said.find(kRefused), said.rfind(kRefused)) << said;
                EXPECT_EQ(said.find('\n', said.find(kRefused)), said.size() - 1) << said;
            }
            EXPECT_FALSE(has_temp_files(d.path()));
        }
    }
}

// Another user's file at an output's name, in a sticky directory everyone may write, gives
// root's new file neither its owner nor its mode: it is root's, with a new file's mode. The
// caller's own file keeps the mode the caller gave it.
TEST(SharedMachine, AReplacedFileTakesNoModeFromAnotherUsersFile) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user (chown)";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {"quilver", {"-f", "fw/app.bin", "-v", "1.0", "-p", "app", "-o", "out.zox"}, {"out.zox"}},
        {"encrypt", {"fw/app.bin", "out.crc"}, {"out.crc"}},
        {"tarvik", {}, {"all_1.0.bin", "app_uart_1.0.bin"}},
        {"zoxtool", {"export", "fw/app.bin", "-o", "out.hex", "--format", "ihex"}, {"out.hex"}},
        {"zoxtool", {"unpack", "pkg.zox", "-o", "out.bin"}, {"out.bin"}},
        {"zoxtool", {"build", "config.json", "-o", "."}, {"all_1.0.bin", "app_uart_1.0.bin"}},
        {"zoxtool", {"plan", "config.json", "--svg", "map.svg"}, {"map.svg"}},
    };
    struct Planted {
        std::string name;
        uid_t owner;
        mode_t mode, expected;
    };
    const std::vector<Planted> planted = {
        {"another user's 0666 file", kOtherUid, 0666, 0644},
        {"the caller's own 0600 file", 0, 0600, 0600},
    };
    const mode_t saved = ::umask(022);
    for (const Case& c : cases) {
        for (const Planted& p : planted) {
            SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.front()) + ": " + p.name);
            Work work;
            ASSERT_EQ(::chmod(work.dir.path().c_str(), 01777), 0);
            RunResult pkg = test_support::run({test_support::tool("quilver"), "-f", "fw/app.bin",
                                               "-v", "1.0", "-p", "app", "-o", "pkg.zox"},
                                              work.dir.path());
            ASSERT_EQ(pkg.status, 0) << pkg.out;
            for (const std::string& out : c.outputs) {
                const std::string at = work.dir / out;
                test_support::write_text(at, "planted");
                ASSERT_EQ(::chown(at.c_str(), p.owner, p.owner), 0);
                ASSERT_EQ(::chmod(at.c_str(), p.mode), 0);
            }
            std::vector<std::string> argv = {test_support::tool(c.program)};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            RunResult r = test_support::run(argv, work.dir.path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            for (const std::string& out : c.outputs) {
                struct stat st;
                ASSERT_EQ(::stat((work.dir / out).c_str(), &st), 0) << out;
                EXPECT_NE(test_support::read_text(work.dir / out), "planted") << out;
                EXPECT_EQ(st.st_uid, 0u) << out;
                EXPECT_EQ(st.st_mode & 07777, p.expected)
                    << out << " has mode " << std::oct << (st.st_mode & 07777);
            }
        }
    }
    ::umask(saved);
}

// The same rule for every directory on an output's way, not only its last component: a
// directory link of another user in a directory others can write would send the files
// anywhere that user chooses.
TEST(SharedMachine, OutputsRefuseAnotherUsersDirectoryLinkOnTheWay) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link of another user (chown -h)";
    struct Program {
        std::string name;
        std::vector<std::string> args;  // "@" stands for the output directory
        std::string written;            // what lands in it
    };
    const std::vector<Program> programs = {
        {"quilver", {"-f", "fw/app.bin", "-v", "1.0", "-p", "app", "-o", "@/x.zox"}, "x.zox"},
        {"encrypt", {"fw/app.bin", "@/x.crc"}, "x.crc"},
        {"zoxtool", {"export", "fw/app.bin", "-o", "@/x.hex", "--format", "ihex"}, "x.hex"},
        {"zoxtool", {"build", "config.json", "-o", "@"}, "all_1.0.bin"},
        {"zoxtool", {"image", "config.json", "--unpack", "@"}, "app.bin"},
    };
    struct Case {
        std::string name;
        uid_t link_owner;
        std::string dir;  // the output directory, through shared/out
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link as the directory", kOtherUid, "shared/out", false},
        {"another user's link further up", kOtherUid, "shared/out/inner", false},
        {"another user's link reached by ..", kOtherUid, "shared/../shared/out/inner/.", false},
        {"the caller's own link", 0, "shared/out/inner", true},  // lands in elsewhere/inner
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(p.name + " " + p.args.front() + ": " + c.name);
            Work work;
            const std::string d = work.dir.path();
            RunResult image = test_support::run({test_support::tool("tarvik")}, d);
            ASSERT_EQ(image.status, 0) << image.out << image.err;
            fs::create_directories(work.dir / "elsewhere/inner");
            ASSERT_EQ(::chmod((work.dir / "elsewhere").c_str(), 0700), 0);
            fs::create_directory(work.dir / "shared");
            ASSERT_EQ(::chmod((work.dir / "shared").c_str(), 01777), 0);
            const std::string link = work.dir / "shared/out";
            ASSERT_EQ(::symlink((work.dir / "elsewhere").c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
            std::vector<std::string> argv = {test_support::tool(p.name)};
            for (const std::string& a : p.args)
                argv.push_back(a.starts_with("@") ? c.dir + a.substr(1) : a);
            RunResult r = test_support::run(argv, d);
            if (c.followed) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_TRUE(exists(work.dir / ("elsewhere/inner/" + p.written))) << r.out << r.err;
            } else {
                EXPECT_NE(r.status, 0) << r.out << r.err;
                const std::string said = r.out + r.err;
                EXPECT_NE(said.find(kRefused), std::string::npos) << said;
                EXPECT_EQ(test_support::list_dir(work.dir / "elsewhere"),
                          std::vector<std::string>{"inner"});
                EXPECT_TRUE(test_support::list_dir(work.dir / "elsewhere/inner").empty());
            }
            EXPECT_FALSE(has_temp_files(d));
        }
    }
}

// --- The lock ----------------------------------------------------------------------------

// Whatever another user makes in /tmp (here in a /tmp of a private mount namespace, so the
// machine's own stays clean) cannot make a run fail.
TEST(SharedMachine, NamesAnotherUserMadeInTmpDoNotFailTheRun) {
    std::string why = why_no_second_user();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    Work work;
    if (!fs::is_directory("/mnt"))
        GTEST_SKIP() << "no /mnt to mount the working directory on";
    // The working directory (under /tmp) is mounted on /mnt before a fresh /tmp hides it;
    // the programs go with it, wherever the build lies (under /tmp, too).
    fs::create_directory(work.dir / "tools");
    test_support::copy_tarvik(work.dir / "tools");
    const std::string tarvik =
        "/mnt/tools/" + fs::path(test_support::tool("tarvik")).filename().string();
    const std::string script =
        "mount --bind \"$1\" /mnt && mount -t tmpfs tmpfs /tmp && cd /mnt && "
        "setpriv --reuid=12345 --regid=12345 --clear-groups sh -c '"
        "mkdir -m 0777 /tmp/sorva-tools-0 /tmp/sorva-tools-12345 /tmp/sorva-tools-locks && "
        "touch /tmp/sorva-tools-0/0000000000000000.lock /tmp/sorva-tools.lock && "
        "ln -s /etc/passwd /tmp/sorva-tools-1' && exec \"$2\"";
    RunResult r = test_support::run_host({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                          script, "sh", work.dir.path(), tarvik},
                                         work.dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(work.dir / "all_1.0.bin"));
    EXPECT_EQ(test_support::list_dir(work.dir / "fw"), std::vector<std::string>{"app.bin"});
}

TEST(SharedMachine, TwoUsersSharingAFirmwareDirectoryTakeTurns) {
    std::string why = why_no_second_user();
    if (why.empty())
        why = why_others_cannot_enter_temp();
    if (!why.empty())
        GTEST_SKIP() << why;
    UmaskOpenToOthers umask;
    // Both users run the same programs, from a directory both can enter.
    TempDir tools;
    const std::string tarvik = test_support::copy_tarvik(tools.path());
    TempDir shared;
    const std::string firmware = shared / "fw/app.bin";
    put_firmware(firmware, 150000, 3);
    ASSERT_EQ(::chmod((shared / "fw").c_str(), 0777), 0);
    // The images each version gives, from runs one at a time.
    std::map<std::string, Bytes> reference;
    for (const char* version : {"1.0", "2.0"}) {
        TempDir d;
        test_support::write_text(d / "config.json", config_text(firmware, version, 256 * 1024));
        RunResult r = test_support::run({test_support::tool("tarvik")}, d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        reference[version] = read_bytes(d / ("all_" + std::string(version) + ".bin"));
    }
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<pid_t> runs;
    for (int i = 0; i < 2 * kRuns; ++i) {
        const bool other = i % 2 == 1;
        dirs.push_back(std::make_unique<TempDir>());
        test_support::write_text(*dirs.back() / "config.json",
                                 config_text(firmware, other ? "2.0" : "1.0", 256 * 1024));
        if (other) {
            ASSERT_EQ(::chown(dirs.back()->path().c_str(), kOtherUid, kOtherUid), 0);
        }
    }
    for (int i = 0; i < 2 * kRuns; ++i) {
        std::vector<std::string> argv = {tarvik};
        runs.push_back(spawn(i % 2 ? as_user(kOtherUid, argv) : argv, dirs[i]->path()));
    }
    for (int i = 0; i < 2 * kRuns; ++i) {
        const std::string version = i % 2 ? "2.0" : "1.0";
        EXPECT_EQ(exit_status(reap(runs[i])), 0) << "run " << i;
        EXPECT_EQ(read_bytes(*dirs[i] / ("all_" + version + ".bin")), reference[version])
            << "run " << i;
    }
    EXPECT_EQ(test_support::list_dir(shared / "fw"), std::vector<std::string>{"app.bin"});
}

// A run that holds the lock of fw/ for a while: tarvik with a stand-in quilver that waits.
struct Holder {
    TempDir tools, marks;
    pid_t pid = -1;
    Holder(const std::string& cwd, int seconds) {
        std::string tarvik = test_support::copy_tarvik(tools.path(), "quilver");
        pid = spawn({tarvik}, cwd,
                    {"ZOX_FAKE_TOOL_MODE=slow", "ZOX_FAKE_TOOL_MARK=" + (marks / "started"),
                     "ZOX_FAKE_TOOL_SECONDS=" + std::to_string(seconds)});
    }
    bool started() {
        return eventually([this] { return exists(marks / "started"); });
    }
    int wait() { return reap(std::exchange(pid, -1)); }
    ~Holder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
        }
    }
};

TEST(SharedMachine, AWaitingRunSaysSoAndEndsAtOnceOnASignal) {
    Work work;
    Holder holder(work.dir.path(), 60);
    ASSERT_TRUE(holder.started());
    const std::map<std::string, Bytes> before = snapshot(work.dir.path());
    const std::vector<int> signals =
        windows_tools() ? std::vector<int>{SIGKILL} : std::vector<int>{SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        TempDir logs;
        const std::string err = logs / "stderr";
        const auto started = Clock::now();
        pid_t waiter = spawn({test_support::tool("tarvik")}, work.dir.path(), {}, err);
        const std::string line = "waiting for another run on fw/app.bin";
        ASSERT_TRUE(eventually([&] {
            return exists(err) && test_support::read_text(err).find(line) != std::string::npos;
        })) << (exists(err) ? test_support::read_text(err) : "");
        // About a second, not at once.
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
        const auto signalled = Clock::now();
        ::kill(waiter, sig);
        int status = reap(waiter);
        EXPECT_LE(Clock::now() - signalled, std::chrono::seconds(1));
        if (!windows_tools()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            std::string text = test_support::read_text(err);
            EXPECT_TRUE(text.starts_with(line + "\n")) << text;
            EXPECT_NE(text.find("interrupted by signal"), std::string::npos) << text;
        }
        EXPECT_EQ(snapshot(work.dir.path()), before);
    }
}

// A user who may list the firmware directory but not write in it cannot hold its lock:
// neither by locking the directory itself nor by opening the lock file of a run.
TEST(SharedMachine, AUserWhoCannotWriteTheDirectoryCannotHoldItsLock) {
    std::string why = why_no_second_user();
    if (!why.empty())
        GTEST_SKIP() << why;
    Work work;
    TempDir marks;
    ASSERT_EQ(::chmod(marks.path().c_str(), 0777), 0);
    const std::string held = marks / "held";
    pid_t squatter = spawn(as_user(kOtherUid, {"flock", work.dir / "fw", "sh", "-c",
                                               "touch '" + held + "'; sleep 30"}),
                           work.dir.path());
    ASSERT_TRUE(eventually([&] { return exists(held); }));
    pid_t run = spawn({test_support::tool("tarvik")}, work.dir.path());
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(run, &status, WNOHANG) == run; }, 15);
    if (!ended) {
        ::kill(run, SIGKILL);
        reap(run);
    }
    ::kill(squatter, SIGKILL);
    reap(squatter);
    ASSERT_TRUE(ended) << "the run waited for a lock a reader of fw/ held";
    EXPECT_EQ(exit_status(status), 0);
    // While a run holds the lock, its lock file is closed to the reader too.
    Holder holder(work.dir.path(), 2);
    ASSERT_TRUE(holder.started());
    RunResult r = test_support::run_host(
        as_user(kOtherUid, {"flock", "-n",
                            work.dir / ("fw/" + std::string(platform::LOCK_FILE_NAME)), "true"}),
        work.dir.path());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(exit_status(holder.wait()), 255);
    EXPECT_EQ(test_support::list_dir(work.dir / "fw"), std::vector<std::string>{"app.bin"});
}

// A firmware directory its owner may write but not list works, as quilver alone does there.
TEST(SharedMachine, AFirmwareDirectoryThatCanBeWrittenButNotListedWorks) {
    std::string why = why_no_second_user();
    if (!why.empty())
        GTEST_SKIP() << why;
    Work work;
    ASSERT_EQ(::chown(work.dir.path().c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chown((work.dir / "fw").c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chown((work.dir / "fw/app.bin").c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chmod((work.dir / "fw").c_str(), 0311), 0);
    TempDir tools;
    const std::string tarvik = test_support::copy_tarvik(tools.path());
    RunResult r = test_support::run_host(as_user(kOtherUid, {tarvik}), work.dir.path());
    ::chmod((work.dir / "fw").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(work.dir / "all_1.0.bin"));
    EXPECT_EQ(test_support::list_dir(work.dir / "fw"), std::vector<std::string>{"app.bin"});
}

// A run that waited on a firmware directory which was then renamed, and made anew under its
// name, takes the lock of the new one: it waits for the run working there, and deletes
// nothing of it.
TEST(SharedMachine, AWaitingRunTakesTheLockOfTheDirectoryItsNameNowLeadsTo) {
    if (windows_tools())
        GTEST_SKIP() << "directories are renamed under a waiting run on POSIX";
    Work work;
    // The test holds the lock of fw/ as a run does: by its lock file, deleted when let go.
    const std::string lock_file = work.dir / ("fw/" + std::string(platform::LOCK_FILE_NAME));
    int first = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::flock(first, LOCK_EX), 0);
    TempDir logs;
    const std::string err = logs / "stderr";
    pid_t waiting = spawn({test_support::tool("tarvik")}, work.dir.path(), {}, err);
    ASSERT_TRUE(eventually([&] {
        return exists(err) &&
               test_support::read_text(err).find("waiting for another run") != std::string::npos;
    }));
    fs::rename(work.dir / "fw", work.dir / "fw.old");
    put_firmware(work.dir / "fw/app.bin", 600, 1);
    Holder second(work.dir.path(), 4);
    ASSERT_TRUE(second.started());
    ::unlink((work.dir / ("fw.old/" + std::string(platform::LOCK_FILE_NAME))).c_str());
    ::close(first);
    // The second holder is still at work in the new fw/: the waiting run waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int status = 0;
    EXPECT_EQ(::waitpid(waiting, &status, WNOHANG), 0) << "the run did not wait for the new fw/";
    EXPECT_TRUE(exists(work.dir / "fw/app_crc.bin")) << "the second holder's file was deleted";
    EXPECT_EQ(exit_status(second.wait()), 255);
    EXPECT_EQ(exit_status(reap(waiting)), 0) << test_support::read_text(err);
    EXPECT_EQ(test_support::list_dir(work.dir / "fw"), std::vector<std::string>{"app.bin"});
}

// A run started with a signal ignored (nohup, the background of a script) keeps it
// ignored: the hang-up or interrupt meets it while it waits for the lock, and it finishes.
TEST(SharedMachine, AnIgnoredSignalStaysIgnored) {
    if (windows_tools())
        GTEST_SKIP() << "signals are a POSIX matter";
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        Work work;
        Holder holder(work.dir.path(), 2);
        ASSERT_TRUE(holder.started());
        TempDir logs;
        const std::string err = logs / "stderr";
        pid_t run = spawn({test_support::tool("tarvik")}, work.dir.path(), {}, err, {},
                          [sig] { ::signal(sig, SIG_IGN); });
        ASSERT_TRUE(eventually([&] {
            return exists(err) && test_support::read_text(err).find("waiting for another run") !=
                                      std::string::npos;
        })) << (exists(err) ? test_support::read_text(err) : "");
        ::kill(run, sig);
        EXPECT_EQ(exit_status(holder.wait()), 255);
        const int status = reap(run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << ": " << test_support::read_text(err);
        EXPECT_TRUE(exists(work.dir / "all_1.0.bin"));
    }
}

// When a run fails while packing, it deletes its intermediates before it lets the next run
// in: what a following run writes under those names after it got the lock stays.
TEST(SharedMachine, AFailedPackingRunDeletesNothingOfTheFollowingRun) {
    if (windows_tools())
        GTEST_SKIP() << "the test takes the lock itself, by flock";
    for (int pair = 0; pair < 3; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        Work work;
        // quilver fails after a second, with encrypt's files already beside the firmware.
        Holder failing(work.dir.path(), 1);
        ASSERT_TRUE(failing.started());
        ASSERT_TRUE(exists(work.dir / "fw/app_crc.bin"));
        // The following run: waits for the lock of fw/, then writes every intermediate name.
        int fd =
            ::open((work.dir / ("fw/" + std::string(platform::LOCK_FILE_NAME))).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_EQ(test_support::list_dir(work.dir / "fw"), std::vector<std::string>{"app.bin"})
            << "the failed run let the lock go before it deleted its files";
        for (const std::string& name : kIntermediates)
            test_support::write_text(work.dir / ("fw/" + name), "the following run's " + name);
        EXPECT_EQ(exit_status(failing.wait()), 255);
        for (const std::string& name : kIntermediates) {
            ASSERT_TRUE(exists(work.dir / ("fw/" + name))) << name;
            EXPECT_EQ(test_support::read_text(work.dir / ("fw/" + name)),
                      "the following run's " + name);
        }
        ::close(fd);
    }
}

// --- The images are replaced together ---------------------------------------------------

TEST(SharedMachine, ThePairOfImagesIsReplacedTogetherOrNotAtAll) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root for immutable files, bind mounts and other users";
    std::string why_no_other = why_no_second_user();
    if (why_no_other.empty())
        why_no_other = why_others_cannot_enter_temp();
    UmaskOpenToOthers umask;
    // The other user's tarvik, from a directory it can enter.
    TempDir tools;
    const std::string others_tarvik = test_support::copy_tarvik(tools.path());
    struct Case {
        std::string name;
        // Makes the application image one that cannot be replaced; returns what undoes it,
        // or null when the machine cannot (the case is skipped).
        std::function<std::function<void()>(Work&)> block;
        bool as_other_user = false;
    };
    const std::string app = "app_uart_1.0.bin";
    const std::vector<Case> cases = {
        {"immutable",
         [&](Work& w) -> std::function<void()> {
             std::string at = w.dir / app;
             if (std::system(("chattr +i '" + at + "' 2>/dev/null").c_str()) != 0)
                 return nullptr;
             return [at] { (void)!std::system(("chattr -i '" + at + "'").c_str()); };
         }},
        {"bind-mounted",
         [&](Work& w) -> std::function<void()> {
             std::string at = w.dir / app;
             std::string source = w.dir / "elsewhere.bin";
             test_support::write_text(source, "mounted over the image");
             if (std::system(("mount --bind '" + source + "' '" + at + "' 2>/dev/null").c_str()) !=
                 0)
                 return nullptr;
             return [at] { (void)!std::system(("umount '" + at + "'").c_str()); };
         }},
        {"another user's in a sticky directory",
         [&](Work& w) -> std::function<void()> {
             if (!why_no_other.empty())
                 return nullptr;
             // The run is the other user's; the directory is sticky and the application
             // image a third user's.
             ::chmod(w.dir.path().c_str(), 01777);
             ::chown((w.dir / "all_1.0.bin").c_str(), kOtherUid, kOtherUid);
             ::chown((w.dir / app).c_str(), kThirdUid, kThirdUid);
             ::chown((w.dir / "fw").c_str(), kOtherUid, kOtherUid);
             return [] {};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Work w;
        RunResult first = test_support::run({test_support::tool("tarvik")}, w.dir.path());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        // A new firmware: a run that replaced either image would change its bytes.
        put_firmware(w.dir / "fw/app.bin", 700, 99);
        std::function<void()> undo = c.block(w);
        if (!undo) {
            std::printf("case \"%s\" skipped: %s\n", c.name.c_str(),
                        c.as_other_user ? why_no_other.c_str() : "this machine cannot make it");
            continue;
        }
        std::map<std::string, Bytes> before = snapshot(w.dir.path());
        RunResult r = test_support::run_host(
            c.as_other_user ? as_user(kOtherUid, {others_tarvik})
                            : std::vector<std::string>{test_support::tool("tarvik")},
            w.dir.path());
        std::map<std::string, Bytes> after = snapshot(w.dir.path());
        undo();
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.err.find("cannot write the images"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(app), std::string::npos) << r.err;
        EXPECT_EQ(after, before);
    }
}

// zoxtool build replaces its images together or not at all, as tarvik does, and says which
// fault kept them: an application image that cannot take its new name leaves the old pair.
TEST(SharedMachine, ZoxtoolBuildReplacesItsImagesTogetherOrNotAtAll) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root for immutable files and bind mounts";
    const std::string app = "app_uart_1.0.bin";
    struct Case {
        std::string name;
        std::string make, undo;  // shell commands on $1 (the application image), $2 (a file)
    };
    const std::vector<Case> cases = {
        {"immutable", "chattr +i \"$1\"", "chattr -i \"$1\""},
        {"bind-mounted read-only", "mount --bind \"$2\" \"$1\" && mount -o remount,ro,bind \"$1\"",
         "umount \"$1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Work w;
        const std::vector<std::string> build = {test_support::tool("zoxtool"), "build",
                                                "config.json", "--json"};
        RunResult first = test_support::run(build, w.dir.path());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        put_firmware(w.dir / "fw/app.bin", 700, 99);  // a run that wrote would change the bytes
        test_support::write_text(w.dir / "elsewhere.bin", "mounted over the image");
        const std::string at = w.dir / app, other = w.dir / "elsewhere.bin";
        auto sh = [&](const std::string& command) {
            return test_support::run_host({"sh", "-c", command + " 2>/dev/null", "sh", at, other},
                                          w.dir.path())
                .status;
        };
        if (sh(c.make) != 0) {
            std::printf("case \"%s\" skipped: this machine cannot make it\n", c.name.c_str());
            continue;
        }
        const std::map<std::string, Bytes> before = snapshot(w.dir.path());
        RunResult r = test_support::run(build, w.dir.path());
        const std::map<std::string, Bytes> after = snapshot(w.dir.path());
        sh(c.undo);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_EQ(after, before);
        const auto doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["fault"], "output_unwritable") << r.out;
        EXPECT_EQ(doc["images"], nlohmann::json::array()) << r.out;
        EXPECT_NE(doc["error"].get<std::string>().find(app), std::string::npos) << r.out;
    }
}

// Runs that write one set of image names into one directory take turns: with different
// firmware and the same version, whatever the pair of programs, the pair of images on disk
// is always the whole pair of one run.
TEST(SharedMachine, ConcurrentRunsIntoOneDirectoryLeaveOneRunsPair) {
    TempDir d;
    // Different firmware, one stem and one version: the same image names. Large enough that
    // the images take a while to write and rename.
    put_firmware(d / "a/app.bin", 400000, 7);
    put_firmware(d / "b/app.bin", 400000, 8);
    for (const char* side : {"a", "b"}) {
        test_support::write_text(d / (std::string(side) + ".json"),
                                 config_text(std::string(side) + "/app.bin", "1.0", 1 << 20));
    }
    auto argv = [](const std::string& program, const std::string& side) {
        return program == "tarvik"
                   ? std::vector<std::string>{test_support::tool("tarvik"), side + ".json"}
                   : std::vector<std::string>{test_support::tool("zoxtool"), "build",
                                              side + ".json", "--quiet"};
    };
    // The pair each run gives alone.
    std::map<std::string, std::pair<Bytes, Bytes>> pair;
    for (const char* side : {"a", "b"}) {
        RunResult r = test_support::run(argv("zoxtool", side), d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        pair[side] = {read_bytes(d / "all_1.0.bin"), read_bytes(d / "app_uart_1.0.bin")};
    }
    ASSERT_NE(pair["a"].first, pair["b"].first);
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"zoxtool", "zoxtool"}, {"tarvik", "tarvik"}, {"tarvik", "zoxtool"}, {"zoxtool", "tarvik"}};
    for (const auto& [pa, pb] : programs) {
        int mixed = 0;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(pa + " and " + pb + ", round " + std::to_string(round));
            pid_t a = spawn(argv(pa, "a"), d.path());
            pid_t b = spawn(argv(pb, "b"), d.path());
            EXPECT_EQ(exit_status(reap(a)), 0);
            EXPECT_EQ(exit_status(reap(b)), 0);
            const std::pair<Bytes, Bytes> now = {read_bytes(d / "all_1.0.bin"),
                                                 read_bytes(d / "app_uart_1.0.bin")};
            if (now != pair["a"] && now != pair["b"])
                ++mixed;
        }
        EXPECT_EQ(mixed, 0) << pa << " and " << pb << " left a mixed pair";
    }
    EXPECT_FALSE(has_temp_files(d.path()));
}

// --- Temporary files -----------------------------------------------------------------------

// quilver, encrypt and zoxtool ended by a signal while they write: their temporary files
// go, and the earlier output stays as it was.
TEST(SharedMachine, QuilverAndEncryptDeleteTheirTemporaryFilesOnASignal) {
    if (windows_tools())
        GTEST_SKIP() << "signals are a POSIX matter";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
        int sig;
    };
    const std::vector<std::string> quilver = {"-f", "big.bin",
                                              "-v", "1.0",
                                              "-p", "app",
                                              "-c", "quicklz",
                                              "-s", "aes",
                                              "-i", "0123456789abcdef",
                                              "-k", "0123456789abcdef0123456789abcdef",
                                              "-o", "out.zox"};
    const std::vector<Case> cases = {
        {"quilver", quilver, {"out.zox"}, SIGTERM},
        {"quilver", quilver, {"out.zox"}, SIGINT},
        {"quilver", quilver, {"out.zox"}, SIGHUP},
        {"encrypt", {"big.bin", "0", "0", "0", "0"}, {"big_crc.bin", "big.out"}, SIGTERM},
        {"encrypt", {"big.bin", "out.bin"}, {"out.bin", "big.out"}, SIGINT},
        {"encrypt", {"big.bin", "0", "0", "0", "0"}, {"big_crc.bin", "big.out"}, SIGHUP},
        {"zoxtool",
         {"export", "big.bin", "-o", "out.hex", "--format", "ihex"},
         {"out.hex"},
         SIGTERM},
        {"zoxtool",
         {"export", "big.bin", "-o", "out.srec", "--format", "srec"},
         {"out.srec"},
         SIGINT},
        {"zoxtool",
         {"export", "big.bin", "-o", "out.hex", "--format", "ihex"},
         {"out.hex"},
         SIGHUP},
    };
    TempDir d;
    {
        // Large and sparse: quick to make, long enough to write for a signal to meet it.
        int fd = ::open((d / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
        ::close(fd);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + std::to_string(c.sig));
        for (const std::string& out : c.outputs)
            test_support::write_text(d / out, "earlier " + out);
        // Everything but the input, which is large and never written.
        auto outputs = [&] {
            std::map<std::string, Bytes> files = snapshot(d.path(), "big.bin");
            return files;
        };
        const std::map<std::string, Bytes> before = outputs();
        std::vector<std::string> argv = {test_support::tool(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = spawn(argv, d.path());
        bool writing = eventually([&] { return has_temp_files(d.path()); });
        ::kill(pid, c.sig);
        int status = reap(pid);
        ASSERT_TRUE(writing) << "no temporary file appeared";
        if (!WIFSIGNALED(status)) {
            std::printf("%s ended before the signal came; case not judged\n", c.program.c_str());
            continue;
        }
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_FALSE(has_temp_files(d.path()));
        EXPECT_EQ(outputs(), before);
    }
}

// What a run killed while it wrote left under temporary names goes at the next run, when
// it is this user's and its process is gone; everything else stays byte for byte.
TEST(SharedMachine, TarvikRemovesStaleTemporaryFilesOfDeadRunsOnly) {
    if (windows_tools())
        GTEST_SKIP() << "process ids and owners are tested on POSIX";
    Work work;
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    reap(dead);
    const std::string d = std::to_string(dead), live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
        uid_t owner = 0;
        bool locked = false;  // its writer is alive: it holds the file's lock
    };
    std::vector<Case> cases = {
        {"fw/app.zox.tmp-" + d + "-0", true},
        {"fw/app_crc.bin.tmp-" + d + "-17", true},
        {"fw/app_hdr_crc.bin.tmp-" + d + "-3", true},
        {"fw/app.out.tmp-" + d + "-4294967295", true},
        {"all_1.0.bin.tmp-" + d + "-2", true},
        {"app_uart_1.0.bin.tmp-" + d + "-0", true},
        {"fw/app.zox.tmp-" + live + "-0", false, 0, true},  // a running writer's
        // A writer alive in another PID namespace: its number is no process here.
        {"fw/app.zox.tmp-" + d + "-5", false, 0, true},
        {"all_1.0.bin.tmp-" + d + "-6", false, 0, true},
        {"fw/app.zox.tmp-" + d + "-0x", false},  // not a name of that form
        {"fw/app.zox.tmp-" + d + "-", false},
        {"fw/notes.txt.tmp-" + d + "-0", false},           // not beside an output or intermediate
        {"fw/app.zox.tmp-" + d + "-1", false, kOtherUid},  // another user's
    };
    if (::geteuid() != 0)
        cases.pop_back();
    std::vector<int> held;
    for (const Case& c : cases) {
        test_support::write_text(work.dir / c.name, "left by " + c.name);
        if (c.owner != 0) {
            ASSERT_EQ(::chown((work.dir / c.name).c_str(), c.owner, c.owner), 0);
        }
        if (c.locked) {
            held.push_back(::open((work.dir / c.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0) << c.name;
        }
    }
    RunResult r = test_support::run({test_support::tool("tarvik")}, work.dir.path());
    for (int fd : held) ::close(fd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const Case& c : cases) {
        if (c.removed) {
            EXPECT_FALSE(exists(work.dir / c.name)) << c.name;
        } else {
            ASSERT_TRUE(exists(work.dir / c.name)) << c.name;
            EXPECT_EQ(test_support::read_text(work.dir / c.name), "left by " + c.name);
        }
    }
}

// What a zoxtool killed while it wrote left beside its output goes at its next run beside
// it, when its writer is gone; a live writer's (it holds the file's lock) and other names stay.
TEST(SharedMachine, ZoxtoolRemovesItsStaleTemporaryFiles) {
    if (windows_tools())
        GTEST_SKIP() << "writers' locks are tested on POSIX";
    Work work;
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    reap(dead);
    const std::string d = std::to_string(dead);
    struct Case {
        std::string name;
        bool removed;
        bool locked = false;
    };
    const std::vector<Case> cases = {
        {"out.hex.tmp-" + d + "-0", true},
        {"out/all_1.0.bin.tmp-" + d + "-3", true},
        {"out.hex.tmp-" + d + "-1", false, true},  // its writer is alive
        {"other.hex.tmp-" + d + "-0", false},      // beside no output of the run
    };
    fs::create_directory(work.dir / "out");
    std::vector<int> held;
    for (const Case& c : cases) {
        test_support::write_text(work.dir / c.name, "left by " + c.name);
        if (c.locked) {
            held.push_back(::open((work.dir / c.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        }
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "fw/app.bin", "-o", "out.hex", "--format", "ihex"},
          std::vector<std::string>{"build", "config.json", "-o", "out"}}) {
        std::vector<std::string> argv = {test_support::tool("zoxtool")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = test_support::run(argv, work.dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    for (int fd : held) ::close(fd);
    for (const Case& c : cases) {
        if (c.removed) {
            EXPECT_FALSE(exists(work.dir / c.name)) << c.name;
        } else {
            ASSERT_TRUE(exists(work.dir / c.name)) << c.name;
            EXPECT_EQ(test_support::read_text(work.dir / c.name), "left by " + c.name);
        }
    }
}

// Someone who made the temporary names of a guessed process id cannot stop a write: taken
// names are skipped for random ones, and the files at them stay byte for byte.
TEST(SharedMachine, TakenTemporaryNamesAreSkipped) {
    if (windows_tools())
        GTEST_SKIP() << "the names are made for the child's own pid before exec, on POSIX";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> targets;
    };
    const std::vector<Case> cases = {
        {"quilver", {"-f", "fw/app.bin", "-v", "1.0", "-p", "app", "-o", "out.zox"}, {"out.zox"}},
        {"encrypt", {"fw/app.bin", "0", "0", "0", "0"}, {"fw/app_crc.bin", "fw/app.out"}},
        {"tarvik", {}, {"all_1.0.bin", "app_uart_1.0.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Work work;
        std::vector<std::string> argv = {test_support::tool(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult plain = test_support::run(argv, work.dir.path());
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        std::map<std::string, Bytes> expected;
        for (const std::string& t : c.targets) {
            expected[t] = read_bytes(work.dir / t);
            fs::remove(work.dir / t);
        }
        // The child makes 200 names of its own pid for every target, then becomes the program.
        const std::vector<std::string> targets = c.targets;
        pid_t pid = spawn(argv, work.dir.path(), {}, "", {}, [targets] {
            for (const std::string& t : targets) {
                for (int n = 0; n < 200; ++n) {
                    std::string name =
                        t + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
                    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    (void)!::write(fd, "squatter", 8);
                    ::close(fd);
                }
            }
        });
        EXPECT_EQ(exit_status(reap(pid)), 0);
        size_t squatted = 0;
        for (auto& e : fs::recursive_directory_iterator(work.dir.path())) {
            if (e.path().filename().string().find(".tmp-" + std::to_string(pid) + "-") !=
                std::string::npos) {
                ++squatted;
                EXPECT_EQ(test_support::read_text(e.path().string()), "squatter");
            }
        }
        EXPECT_EQ(squatted, 200 * c.targets.size());
        for (const std::string& t : c.targets)
            EXPECT_EQ(read_bytes(work.dir / t), expected[t]) << t;
    }
}

// --- Keys ---------------------------------------------------------------------------------

// quilver and zoxtool holding a key are not dumpable: no core dump, and no other process of
// their user reads their memory. Linux shows it by giving /proc/PID's files to root.
TEST(SharedMachine, ProgramsHoldingAKeyAreNotDumpable) {
    std::string why = why_no_second_user();
    if (why.empty())
        why = why_others_cannot_enter_temp();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string key = "0123456789abcdef0123456789abcdef", iv = "fedcba9876543210";
    TempDir tools;
    TempDir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    put_firmware(d / "fw.bin", 3000, 5);
    test_support::write_text(d / "iv.txt", iv);
    RunResult pkg =
        test_support::run({test_support::tool("quilver"), "-f", "fw.bin", "-v", "1", "-p", "app",
                           "-s", "aes", "-k", key, "-i", iv, "-o", "pkg.zox"},
                          d.path());
    ASSERT_EQ(pkg.status, 0) << pkg.out;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const std::string fifo = d / "key.fifo";
    const std::vector<Case> cases = {
        {"quilver",
         {"-f", "fw.bin", "-v", "1", "-p", "app", "-s", "aes", "-i", iv, "-o", "out.zox"},
         {"ZOX_KEY_FILE=" + fifo}},
        {"zoxtool",
         {"unpack", "pkg.zox", "-o", "out.bin", "--key-file", fifo, "--iv-file", "iv.txt"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
        // The other user runs a copy it can reach wherever the build tree lies.
        std::vector<std::string> argv = {test_support::copy_program(tools.path(), c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = spawn(as_user(kOtherUid, argv), d.path(), c.env);
        const std::string proc = "/proc/" + std::to_string(pid);
        // Once the program (not setpriv) waits for its key, its /proc files are root's.
        const bool hidden = eventually(
            [&] {
                std::error_code ec;
                std::string exe = fs::read_symlink(proc + "/exe", ec).filename().string();
                struct stat st;
                return !ec && exe.find(c.program) != std::string::npos &&
                       ::stat((proc + "/environ").c_str(), &st) == 0 && st.st_uid == 0;
            },
            5);
        int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, key.data(), key.size()), static_cast<ssize_t>(key.size()));
        ::close(w);
        EXPECT_EQ(exit_status(reap(pid)), 0);
        EXPECT_TRUE(hidden) << "the process holding the key was dumpable";
        fs::remove(fifo);
    }
}

// --- Closed standard descriptors ----------------------------------------------------------

// A program started with standard input, output or error closed writes its files as it
// would otherwise: no file it opens takes the place of a closed descriptor.
TEST(SharedMachine, ClosedStandardDescriptorsChangeNoOutput) {
    if (windows_tools())
        GTEST_SKIP() << "descriptors are closed by fork and exec, on POSIX";
    struct Program {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const std::vector<Program> programs = {
        {"tarvik", {}, {"all_1.0.bin", "app_uart_1.0.bin"}},
        {"quilver", {"-f", "fw/app.bin", "-v", "1.0", "-p", "app", "-o", "out.zox"}, {"out.zox"}},
        {"encrypt", {"fw/app.bin", "0", "0", "0", "0"}, {"fw/app_crc.bin", "fw/app.out"}},
        {"zoxtool", {"export", "fw/app.bin", "-o", "out.hex", "--format", "ihex"}, {"out.hex"}},
    };
    const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1}, {0, 1, 2}};
    for (const Program& p : programs) {
        std::vector<std::string> argv = {test_support::tool(p.name)};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        Work reference;
        RunResult plain = test_support::run(argv, reference.dir.path());
        ASSERT_EQ(plain.status, 0) << p.name << ": " << plain.out << plain.err;
        const std::map<std::string, Bytes> expected = snapshot(reference.dir.path());
        for (const std::vector<int>& closed : closings) {
            SCOPED_TRACE(p.name + " with descriptor " + std::to_string(closed.back()) + " closed");
            Work work;
            EXPECT_EQ(exit_status(reap(spawn(argv, work.dir.path(), {}, "", closed))), 0);
            EXPECT_EQ(snapshot(work.dir.path()), expected);
        }
    }
}

}  // namespace
