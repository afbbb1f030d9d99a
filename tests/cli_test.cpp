// The built program, run as a user would run it.
#include "convert/record.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#if __has_include(<sys/xattr.h>) // not in zig's macOS headers
#include <sys/xattr.h>
#define LINTRIM_TEST_XATTR 1
#else
#define LINTRIM_TEST_XATTR 0
#endif

namespace fs = std::filesystem;

namespace {

using lintrim::Unit;
using lintrim::testing::text;

// Makes this process the unprivileged user's for good; async-signal-safe.
bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

const std::string banner = "---------------------------------------------------\n"
                           "lintrim.com  14-Apr-12  Written for Mac OS X 10.6.8\n"
                           "Rewrites a file in place: every line ends in one LF\n"
                           "Maintained by the lintrim authors - see lintrim(1).\n"
                           "---------------------------------------------------\n";
const std::string usage = "usage - lintrim <filespec>\n";

// The program: the one built beside the tests, or, to test a binary shipped
// from the same sources, the one LINTRIM_BINARY names.
std::string binary() {
    const char* given = std::getenv("LINTRIM_BINARY");
    return given != nullptr && *given != '\0' ? fs::absolute(given).string() : LINTRIM_BINARY;
}

// What a cross build runs the program under ("qemu-aarch64|-L|..."), or nothing.
std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::string_view all = LINTRIM_EMULATOR;
    while (!all.empty()) {
        std::size_t bar = all.find('|');
        words.emplace_back(all.substr(0, bar));
        all.remove_prefix(bar == std::string_view::npos ? all.size() : bar + 1);
    }
    return words;
}

long mtime_seconds(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec.tv_sec;
#else
    return st.st_mtim.tv_sec;
#endif
}

// The file's content, or "" if it cannot be read.
std::string slurp(const fs::path& p) {
    std::string s;
    int fd = open(p.c_str(), O_RDONLY);
    for (char buf[1 << 16]; fd >= 0;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) close(fd);
    return s;
}

// Whether the file holds exactly want. For large files: after a fork, every
// page written to takes a fault, and a copy to compare writes many.
bool holds(const fs::path& p, std::string_view want) {
    int fd = open(p.c_str(), O_RDONLY);
    bool same = fd >= 0;
    for (char buf[1 << 16]; same;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            same = n == 0 && want.empty();
            break;
        }
        same = want.starts_with(std::string_view(buf, static_cast<std::size_t>(n)));
        want.remove_prefix(std::min(want.size(), static_cast<std::size_t>(n)));
    }
    if (fd >= 0) close(fd);
    return same;
}

void spit(const fs::path& p, const std::string& data) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << p;
    close(fd);
}

std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// strace, where the tests can trace the program: natively on Linux, and not
// under the sanitizers, which cannot run traced.
std::string strace() {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (emulator().empty() && fs::exists(p)) return p;
#endif
    return {};
}

// A system call of a traced run: its name, its count among the calls of that
// name so far (what strace's when= counts), and strace's line for it.
struct Call {
    std::string name;
    int nth = 0;
    std::string line;
};

// What strace does at the call: "error=EIO", "signal=KILL", "delay_enter=US".
std::vector<std::string> inject(const Call& c, const std::string& what) {
    return {strace(),    "-qq", "-o",
            "/dev/null", "-e",  "inject=" + c.name + ":" + what + ":when=" + std::to_string(c.nth)};
}

// Where in calls are those whose line matches pattern; a failure, and the
// first call, if there are none.
std::vector<std::size_t> matches(const std::vector<Call>& calls, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (std::regex_search(calls[i].line, re)) at.push_back(i);
    if (at.empty()) {
        ADD_FAILURE() << "no system call matches " << pattern;
        at.push_back(0);
    }
    return at;
}

// The C libraries differ in the calls they make for the same function.
const std::string open_f = R"re(^open(at)?\((AT_FDCWD, )?"(f|/proc/self/fd/[0-9]+)", O_RDWR)re";
std::string fstat_of(const std::string& fd) {
    return "^(newfstatat|fstat)\\(" + fd + ",";
}

// The descriptor a call returned.
std::string fd_of(const Call& c) {
    return c.line.substr(c.line.rfind(" = ") + 3);
}

// The files that runs of the program left in dirs: all in the first,
// lintrim's own (".lintrim.*") in the others; copies first, then markers.
std::vector<fs::path> left_in(const std::vector<fs::path>& dirs) {
    std::vector<fs::path> left;
    for (const fs::path& d : dirs)
        for (const auto& e : fs::directory_iterator(d))
            if (&d == dirs.data() || e.path().filename().string().starts_with(".lintrim."))
                left.push_back(e.path());
    std::stable_partition(left.begin(), left.end(),
                          [](const fs::path& p) { return !fs::is_symlink(p); });
    return left;
}

// How to start the program.
struct Launch {
    std::optional<std::string> tmpdir{}; // TMPDIR: the fixture's by default, "" unsets it
    std::string stdout_path{}; // empty: a file of the fixture's; "|": a closed pipe; "-": closed
    bool unprivileged = false; // as nobody when the tests run as root
    rlim_t fsize_limit = RLIM_INFINITY;
    bool close_stderr = false;
    std::vector<std::string> wrap{}; // what to run the program under, such as strace
};

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Cli : public testing::Test {
  protected:
    void SetUp() override {
        // Where copies last: a TMPDIR below /tmp, emptied at boot, is passed over.
        const fs::path lasting =
            fs::is_directory("/var/tmp") ? "/var/tmp" : fs::temp_directory_path();
        std::string templ = (lasting / "lintrim-test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fs::create_directory(work());
        fs::create_directory(tmp());
        // Open to the unprivileged user that some cases run as.
        fs::permissions(root_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(work(), fs::perms::all);
        fs::permissions(tmp(), fs::perms::all);
        // A copy of the program that user can run too, wherever the build is.
        if (geteuid() == 0) fs::copy_file(binary(), program_ = (root_ / "lintrim").string());
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(tmp(), fs::perms::all, ec);
        fs::remove_all(root_, ec);
    }

    fs::path work() const { return root_ / "work"; }

    // Whether the program marks files in dir with a rewrite record: built
    // with attributes, on a file system that keeps them.
    bool records(const fs::path& dir = {}) const {
        if (LINTRIM_RECORDS == 0 || LINTRIM_TEST_XATTR == 0) return false;
        const std::string probe = ((dir.empty() ? root_ : dir) / "probe").string();
        spit(probe, "");
#if LINTRIM_TEST_XATTR == 0
        const bool kept = false;
#elif defined(__APPLE__)
        const bool kept = setxattr(probe.c_str(), "lintrim.probe", "1", 1, 0, 0) == 0;
#else
        const bool kept = setxattr(probe.c_str(), "user.lintrim.probe", "1", 1, 0) == 0;
#endif
        fs::remove(probe);
        return kept;
    }
    fs::path tmp() const {
        return root_ / "tmp";
    }

    // What runs left in TMPDIR, and copies beside the files in work().
    std::vector<fs::path> copies() const {
        return left_in({tmp(), work()});
    }

    // Starts the program in work() with the given arguments; returns its pid.
    pid_t start(const std::vector<std::string>& args, const Launch& s = {}, int id = 0) {
        std::string out =
            s.stdout_path.empty() ? (root_ / ("out" + std::to_string(id))).string() : s.stdout_path;
        std::string err = (root_ / ("err" + std::to_string(id))).string();
        std::vector<std::string> words = s.wrap; // strace is never given an emulated program
        for (std::string& w : emulator())
            words.push_back(std::move(w));
        words.emplace_back(program_);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string dir = work().string();
        std::string tmpdir = s.tmpdir.value_or(tmp().string());
        pid_t pid = fork();
        if (pid != 0) return pid;
        // Child: only async-signal-safe calls from here on.
        int o = -1;
        const bool piped = s.stdout_path == "|" || s.stdout_path == "-";
        if (int p[2]; piped && pipe(p) == 0) {
            close(p[0]);
            o = p[1];
        } else if (!piped) {
            o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        }
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        if (s.close_stderr) close(2);
        if (s.stdout_path == "-") close(1);
        if (s.tmpdir && s.tmpdir->empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir.c_str(), 1);
        rlimit lim{s.fsize_limit, s.fsize_limit};
        if (s.fsize_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        if (s.unprivileged && geteuid() == 0 && !become_nobody()) _exit(126);
        alarm(20); // a run that blocks is a failure, not a hung test
        execvp(argv[0], argv.data());
        _exit(127);
    }

    Result finish(pid_t pid, const Launch& s = {}, int id = 0) {
        Result r;
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (s.stdout_path.empty()) r.out = slurp(root_ / ("out" + std::to_string(id)));
        r.err = slurp(root_ / ("err" + std::to_string(id)));
        return r;
    }

    Result run(const std::vector<std::string>& args, const Launch& s = {}) {
        return finish(start(args, s), s);
    }

    // The system calls of a run of the program on arg, from the banner on.
    std::vector<Call> trace(const std::string& arg, Launch s = {}) {
        fs::path log = root_ / "trace";
        spit(log, ""); // where the unprivileged user may write it too
        chmod(log.c_str(), 0666);
        s.wrap = {strace(), "-qq", "-o", log.string()};
        EXPECT_EQ(run({arg}, s).status, 0);
        std::ifstream in(log);
        std::map<std::string, int> seen;
        std::vector<Call> calls;
        for (std::string line; std::getline(in, line);) {
            std::size_t paren = line.find('(');
            if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
            std::string name = line.substr(0, paren);
            int nth = ++seen[name];
            if (!calls.empty() || std::regex_search(line, std::regex(R"(^writev?\(1,)")))
                calls.push_back({name, nth, line});
        }
        if (calls.size() < 2) ADD_FAILURE() << "no banner, or nothing after it, in the trace";
        calls.resize(std::max<std::size_t>(calls.size(), 2) - 1); // exit_group, which cannot fail
        return calls;
    }

    // Runs command as a user types it, with this lintrim first on PATH, in
    // work(); returns its exit status.
    int shell(const std::string& command) {
        const std::string path =
            fs::path(program_).parent_path().string() + ":" + std::getenv("PATH");
        const std::string dir = work().string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (chdir(dir.c_str()) != 0 || setenv("PATH", path.c_str(), 1) != 0 ||
                dup2(null, 1) != 1)
                _exit(126);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }

    // Follows the way out that a refusal's message gives ("finish", or "as it
    // stands"): the commands after the ": " that follows "to finish the
    // interrupted conversion" or "to convert it as it stands", up to the next
    // way or the end.
    int follow(const std::string& err, const std::string& way) {
        std::size_t from = err.find(way == "finish" ? "to finish the interrupted conversion"
                                                    : "to convert it as it stands");
        if (from == std::string::npos) return -1;
        from = err.find(": ", from) + 2;
        const std::size_t to = std::min(err.find("; or, to", from), err.find(" (see", from));
        return shell(err.substr(from, to - from));
    }

    // Removes what a run left for the next one on f (its record, its copy),
    // and gives f back to root with mode 0644.
    void clear_leftovers(const fs::path& f) {
        for (const fs::path& c : copies())
            fs::remove(c);
#if LINTRIM_TEST_XATTR && defined(__APPLE__)
        removexattr(f.c_str(), "com.lintrim.rewrite", 0);
#elif LINTRIM_TEST_XATTR
        removexattr(f.c_str(), "user.lintrim.rewrite");
#endif
        if (geteuid() == 0) (void)!chown(f.c_str(), 0, 0);
        chmod(f.c_str(), 0644);
    }

    void kill_sweep(const std::string& head, const std::string& line, fs::path dir = {});
    void power_cuts(const std::string& in, fs::perms bits);

    fs::path root_;
    std::string program_ = binary(); // what start() runs
};

// Gives the files to the unprivileged user.
void chown_all(const std::vector<fs::path>& files) {
    for (const fs::path& f : files)
        EXPECT_EQ(lchown(f.c_str(), 65534, 65534), 0) << f;
}

// Empties the directory.
void clear(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        fs::remove_all(e.path());
}

// Whether what, run in a child as the unprivileged user, returned true.
bool as_nobody(const std::function<bool()>& what) {
    pid_t pid = fork();
    if (pid == 0) _exit(!become_nobody() || !what());
    int ws = 0;
    return waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// Writes what at offset 0 of the file at path as the unprivileged user, whose
// write clears a set-ID bit; returns whether it could.
bool write_as_nobody(const fs::path& path, const std::string& what) {
    return as_nobody([&] {
        int fd = open(path.c_str(), O_WRONLY);
        bool done = fd >= 0 && pwrite(fd, what.data(), what.size(), 0) == ssize_t(what.size());
        return close(fd) == 0 && done;
    });
}

// Makes the file at path a set-user-ID program of root's that the
// unprivileged user's group may write (mode 04775), as root can.
void make_root_program(const fs::path& path) {
    ASSERT_EQ(chown(path.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 04775), 0);
}

// Changes the rewrite record on the file at path, as any writer of the file
// can (on Linux, where these tests run); returns whether it could.
bool forge(const fs::path& path, const std::function<void(lintrim::Record&)>& change) {
#if defined(__linux__) && LINTRIM_TEST_XATTR
    std::string v(1 << 17, '\0');
    ssize_t n = getxattr(path.c_str(), "user.lintrim.rewrite", v.data(), v.size());
    auto rec =
        lintrim::decode_record({v.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))});
    if (!rec) return false;
    change(*rec);
    v = lintrim::encode_record(*rec);
    return setxattr(path.c_str(), "user.lintrim.rewrite", v.data(), v.size(), 0) == 0;
#else
    (void)path, (void)change;
    return false;
#endif
}

// One line, "lintrim: " first, then a name.
bool one_report(const std::string& err) {
    return err.rfind("lintrim: ", 0) == 0 && err.rfind("lintrim: : ", 0) != 0 &&
           err.find('\n') == err.size() - 1;
}

TEST_F(Cli, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    spit(work() / "a", "x\r\n");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "a"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.out.size(), 287U);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(work() / "a"), "x\r\n");
        EXPECT_TRUE(copies().empty());
    }
}

TEST_F(Cli, ConvertsInPlaceKeepingTheFileItself) {
    std::string lf_lines;
    for (int i = 0; i < 40000; ++i)
        lf_lines += "an unchanged line\n";
    const std::pair<std::string, std::string> cases[] = {
        {"abc\r\ndef\r\n", "abc\ndef\n"},
        {"abc\r\n\r\nlast", "abc\n\nlast\n"},
        {"no end", "no end\n"},
        {"cr end\r\r", "cr end\n"},
        {text(U"\uFEFFabc\r\n\0\r\n", Unit::utf16le), text(U"\uFEFFabc\n\0\n", Unit::utf16le)},
        {text(U"\uFEFFno end\r", Unit::utf16be), text(U"\uFEFFno end\n", Unit::utf16be)},
        // The first change lies past the first block.
        {lf_lines + "tail\r\n", lf_lines + "tail\n"},
        {lf_lines + "tail\r", lf_lines + "tail\n"},
    };
    // Text in legacy encodings, and with the control bytes that text uses:
    // colours, a bell, overstrike, tabs and form feeds.
    const std::string texts[] = {
        "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0", // Windows-1251
        "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2", // KOI8-R
        "\xc7"
        "a co\xfbte 5 E",                   // Latin-1
        "\x93Zo\xeb\x94 \x96 5 \x80",       // Windows-1252
        "\xca\xe1\xeb\xe7\xec\xdd\xf1\xe1", // ISO-8859-7
        "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81"
        "A\x95\x5c\x8e\xa6",                        // Shift_JIS
        "\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7", // GBK
        "\xa7"
        "A\xa6n\xa1"
        "A\xa5@\xac\xc9",                           // Big5
        "\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4", // EUC-KR
        "\x1b[31mred\x1b[0m\a \tb\bbo\bol\bld\f\v",
    };
    std::vector<std::pair<std::string, std::string>> rows(std::begin(cases), std::end(cases));
    for (const std::string& t : texts)
        rows.emplace_back(t + "\r\n" + t, t + "\n" + t + "\n");
    for (const auto& [in, want] : rows) {
        SCOPED_TRACE(testing::PrintToString(in.substr(in.size() > 40 ? in.size() - 40 : 0)));
        fs::path f = work() / "notes.txt";
        fs::remove(f);
        spit(f, in);
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // Without records a file is replaced whole, which would part links.
        if (records()) fs::create_hard_link(f, work() / "link");
        struct stat before {
        }, after{};
        stat(f.c_str(), &before);
        Result r = run({"notes.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(f), want);
        if (records()) {
            EXPECT_EQ(slurp(work() / "link"), want);
        }
        stat(f.c_str(), &after);
        if (records()) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_TRUE(copies().empty());
        fs::remove(work() / "link");
    }
}

TEST_F(Cli, FollowsASymbolicLinkAndDefaultsTmpdirToTmp) {
    spit(work() / "target", "a\r\n");
    fs::create_symlink("target", work() / "link");
    Result r = run({"link"}, {.tmpdir = ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(work() / "link"));
    EXPECT_EQ(slurp(work() / "target"), "a\n");
}

TEST_F(Cli, SetIdBitsStayWhereTheUserMaySetThem) {
    if (geteuid() != 0 || !records())
        GTEST_SKIP() << "needs root, to give the file to another user, and records";
    struct Row {
        const char* what;
        std::string in;
        mode_t mode;
        uid_t owner;
        bool kept; // else exit 2, said on stderr, and the bits off
        bool unprivileged = true;
        std::string failing{}; // a system call that fails with EIO, through strace
        bool user_namespace = false;
    };
    const Row rows[] = {
        {"set-user-ID, rewritten", "a\r\n", 04755, 65534, true},
        {"set-user-ID, LF appended", "a", 04755, 65534, true},
        {"set-group-ID, another's file", "a\r\n", 02777, 0, false},
        {"root's, rewritten by root", "a\r\n", 04755, 0, true, false},
        {"set-user-ID, failing to set it back", "a\r\n", 04755, 65534, false, true, "fchmod"},
        {"set-user-ID, LF appended, failing to set it back", "a", 04755, 65534, false, true,
         "fchmod"},
        // Root of a user namespace has CAP_FSETID there, which the kernel
        // honours only in the first: its writes clear the bits like anyone's.
        {"set-user-ID, its owner in a user namespace", "a\r\n", 04755, 65534, true, true, {}, true},
        {"root's, by root in a user namespace", "a\r\n", 04755, 0, true, false, {}, true},
    };
    const fs::path f = work() / "f";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if ((!row.failing.empty() && strace().empty()) ||
            (row.user_namespace && !fs::exists("/proc/self/ns/user")))
            continue;
        spit(f, row.in);
        ASSERT_EQ(chown(f.c_str(), row.owner, 0), 0);
        ASSERT_EQ(chmod(f.c_str(), row.mode), 0);
        Launch how{.unprivileged = row.unprivileged};
        // As root of a user namespace of its own, as rootless containers run.
        if (row.user_namespace) how.wrap = {"unshare", "-U", "-r"};
        if (!row.failing.empty()) how.wrap = inject({row.failing, 1, ""}, "error=EIO");
        Result r = run({"f"}, how);
        EXPECT_EQ(r.status, row.kept ? 0 : 2) << r.err;
        EXPECT_EQ(slurp(f), "a\n");
        struct stat st {};
        stat(f.c_str(), &st);
        if (row.kept) {
            EXPECT_EQ(st.st_mode & 07777, row.mode);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(st.st_mode & 06000, 0U);
            EXPECT_TRUE(one_report(r.err) && r.err.find("set-") != std::string::npos) << r.err;
        }
        clear_leftovers(f);
    }
}

TEST_F(Cli, ALockOfAnotherUsersIsWaitedForTenSecondsAtMost) {
    const fs::path f = work() / "f";
    // Root's own process holds it for 1.5 s; the unprivileged user's, and
    // one of theirs become set-user-ID root (as chsh keeps a reader's lock
    // across its exec), for 15.
    for (const int holder_is : {0, 1, 2}) {
        const bool theirs = holder_is > 0;
        if (theirs && geteuid() != 0) continue;
        spit(f, "a\r\n");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_start = lintrim::size_limit; // the byte that runs lock
            lock.l_len = 1;
            const bool as = holder_is == 2 ? setreuid(65534, 0) == 0 : !theirs || become_nobody();
            const int fd = as ? open(f.c_str(), O_RDONLY) : -1;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "!", 1) != 1) _exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(theirs ? 15000 : 1500));
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        Result r = run({"f"});
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        const std::string pid = std::to_string(holder);
        EXPECT_EQ(r.status, theirs ? 2 : 0) << r.err;
        EXPECT_NE(r.err.find("waiting for process " + pid), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("locked for 10 seconds by process " + pid) != std::string::npos,
                  theirs);
        // Where /proc shows who holds it (with O_PATH: Linux), only theirs is bounded.
        EXPECT_TRUE(!LINTRIM_LOOKS ||
                    (r.err.find("10 seconds at most") != std::string::npos) == theirs)
            << r.err;
        EXPECT_EQ(slurp(f), theirs ? "a\r\n" : "a\n");
    }
}

TEST_F(Cli, LeavesAConvertedFileUntouched) {
    for (const std::string content : {"", "a\nb\n", "lone\rcr\n"}) {
        fs::path f = work() / "done";
        spit(f, content);
        // Not writable either: a file that needs nothing is no failure.
        fs::permissions(f, fs::perms::owner_read | fs::perms::others_read);
        timespec old[2] = {{1000000, 0}, {1000000, 0}};
        utimensat(AT_FDCWD, f.c_str(), old, 0);
        Result r = run({"done"}, {.unprivileged = true});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(f), content);
        struct stat st {};
        stat(f.c_str(), &st);
        EXPECT_EQ(mtime_seconds(st), 1000000);
        EXPECT_TRUE(copies().empty());
        fs::remove(f);
    }
}

TEST_F(Cli, EveryFailureIsReportedAndChangesNothing) {
    const std::string content(100000, 'x');
    const std::string crlf = "\r\n" + content + "\r\n"; // a change too large for a journal
    spit(work() / "file", crlf);
    fs::permissions(work() / "file", fs::perms::all & ~fs::perms::owner_exec &
                                         ~fs::perms::group_exec & ~fs::perms::others_exec);
    spit(work() / "readonly", crlf);
    fs::permissions(work() / "readonly", fs::perms::owner_read | fs::perms::others_read);
    spit(work() / "secret", crlf);
    // A text of 16-bit units with a byte left over.
    spit(work() / "odd", text(U"\uFEFFa\r\n", Unit::utf16le) + "x");
    fs::permissions(work() / "secret", fs::perms::owner_write | fs::perms::others_write);
    fs::create_directory(work() / "dir");
    mkfifo((work() / "fifo").c_str(), 0666);
    fs::create_directory(root_ / "wonly");
    fs::permissions(root_ / "wonly", fs::perms::owner_write | fs::perms::owner_exec |
                                         fs::perms::others_write | fs::perms::others_exec);
    fs::create_directory(root_ / "sealed");
    fs::permissions(root_ / "sealed", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // A file system that fills up: a small tmpfs where the tests may mount
    // one (Linux, as root); elsewhere the file-size limit stands in for it.
    fs::path full = root_ / "full";
    fs::create_directory(full);
#if defined(__linux__)
    bool mounted = mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
#else
    bool mounted = false;
    errno = ENOSYS;
#endif
    if (!mounted)
        std::fprintf(stderr, "cannot mount a small tmpfs here (%s): skipping the full-disk case\n",
                     std::strerror(errno));
    else
        spit(full / "file", crlf + crlf); // with no room left for its copy

    struct Failure {
        const char* what;
        std::string arg;
        Launch setup;
        std::string reason;
        std::string names; // the path the report must name
    };
    const Failure failures[] = {
        {"missing input", "absent", {}, "No such file or directory", "absent"},
        {"UTF-16, a byte over", "odd", {}, "UTF-16LE, but its last unit of 2 bytes is torn", "odd"},
        {"name with control bytes", "gone\n\x1b", {}, "No such file", "'gone'$'\\n\\033'"},
        {"directory", "dir", {}, "Is a directory", "dir"},
        {"FIFO", "fifo", {}, "not a regular file", "fifo"},
        {"input not writable", "readonly", {.unprivileged = true}, "Permission denied", "readonly"},
        {"input not readable", "secret", {.unprivileged = true}, "Permission denied", "secret"},
        {"TMPDIR missing", "file", {.tmpdir = (root_ / "none").string()}, "No such file", "none: "},
        {"TMPDIR not writable",
         "file",
         {.tmpdir = (root_ / "sealed").string(), .unprivileged = true},
         "Permission denied",
         "sealed: "},
        {"TMPDIR not readable",
         "file",
         {.tmpdir = (root_ / "wonly").string(), .unprivileged = true},
         "Permission denied",
         "wonly: "},
        {"temporary file too large", "file", {.fsize_limit = 4096}, "File too large", "lintrim."},
        {"no room for a copy", (full / "file").string(), {.tmpdir = ""}, "No space left", "full/"},
        // Neither byte-range locks nor flock()'s, as on NFS without its lock service.
        {"no locks of either kind",
         "file",
         {.wrap = {strace(), "-f", "-o", "/dev/null", "-e", "inject=fcntl:error=ENOLCK", "-e",
                   "inject=flock:error=ENOLCK"}},
         "takes no locks",
         "file"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        fs::path used = f.setup.tmpdir.value_or(tmp().string());
        if ((f.arg.starts_with(full.string()) && !mounted) ||
            (!f.setup.wrap.empty() && strace().empty()))
            continue;
        // Without records, a copy goes beside the file whatever TMPDIR says.
        if (!records() && f.setup.tmpdir && !f.setup.tmpdir->empty()) continue;
        std::string before =
            fs::is_regular_file(work() / f.arg) && f.arg != "secret" ? slurp(work() / f.arg) : "";
        std::error_code none;
        const auto modified = fs::last_write_time(work() / f.arg, none);
        Result r = run({f.arg}, f.setup);
        EXPECT_EQ(fs::last_write_time(work() / f.arg, none), modified);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_report(r.err)) << r.err;
        EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.names), std::string::npos) << r.err;
        if (!before.empty()) {
            EXPECT_EQ(slurp(work() / f.arg), before);
        }
        if (fs::is_directory(used)) {
            EXPECT_TRUE(fs::is_empty(used));
        }
        for (const fs::path& d : {work(), full})
            for (const auto& e : fs::directory_iterator(d))
                EXPECT_FALSE(e.path().filename().string().starts_with(".lintrim.")) << e.path();
    }
#if defined(__linux__)
    if (mounted) umount2(full.c_str(), MNT_DETACH);
#endif
    EXPECT_EQ(slurp(work() / "secret"), crlf);
}

// A file that is not text, and a banner that cannot be written, are said in
// one line and change nothing else: the status is 0, and the file is as
// a run with nothing in the way leaves it.
TEST_F(Cli, NotTextAndTheBannerAreNoFailures) {
    std::string late; // found not to be text past the first megabyte, a copy half made
    while (late.size() < (1 << 20) + 1000)
        late += "line\r\n";
    struct Row {
        const char* what;
        std::string in;
        std::string said;
        Launch how{};
        std::string want{}; // empty: the file as it was
    };
    const Row rows[] = {
        {"PNG, found converting", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "the byte 0x1A at offset 6"},
        {"zlib", "x\x01\xed\xc1\x31\r\n", "the byte 0x01 at offset 1"},
        {"a NUL", std::string("\0PNG\r\n", 6), "the byte 0x00 at offset 0"},
        {"a unit separator, past 1 MiB", late + '\x1f',
         "0x1F at offset " + std::to_string(late.size())},
        {"standard output full",
         "a\r\n",
         "standard output: No space left",
         {.stdout_path = "/dev/full"},
         "a\n"},
        {"standard output a closed pipe",
         "a\r\n",
         "standard output: Broken pipe",
         {.stdout_path = "|"},
         "a\n"},
        {"standard output closed",
         "a",
         "standard output: Bad file descriptor",
         {.stdout_path = "-"},
         "a\n"},
    };
    const fs::path f = work() / "f";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.how.stdout_path == "/dev/full" && !fs::exists("/dev/full")) continue;
        spit(f, row.in);
        timespec old[2] = {{1000000, 0}, {1000000, 0}};
        utimensat(AT_FDCWD, f.c_str(), old, 0);
        Result r = run({"f"}, row.how);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(one_report(r.err) && r.err.find(row.said) != std::string::npos) << r.err;
        EXPECT_TRUE(holds(f, row.want.empty() ? row.in : row.want));
        struct stat st {};
        stat(f.c_str(), &st);
        EXPECT_EQ(mtime_seconds(st) == 1000000, row.want.empty());
        EXPECT_TRUE(copies().empty());
    }
}

TEST_F(Cli, AReportWithStandardErrorClosedNeverLandsInTheFile) {
    const std::string precious = "precious\r\n" + std::string(70000, 'x'); // too much for a journal
    spit(work() / "f", precious);
    Result r = run({"f"}, {.fsize_limit = 4096, .close_stderr = true});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(work() / "f"), precious);
}

TEST_F(Cli, HostileNamesAreJustNames) {
    const std::string names[] = {
        "-n",
        "--help",
        "-",
        "a b",
        "$(touch pwned)",
        "`touch pwned`",
        "x;touch pwned",
        "new\nline",
        "it's \"quoted\"",
        "*",
        " lead",
        "tab\there",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        spit(work() / name, "1\r\n2\r\n");
        Result r = run({name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(work() / name), "1\n2\n");
    }
    EXPECT_FALSE(fs::exists(work() / "pwned"));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(Cli, RunsAtOnceInOneTmpdirKeepTheirOwnContent) {
    constexpr int runs = 12;
    auto content = [](int i) {
        std::string s;
        for (int line = 0; line < 20000 + i * 100; ++line)
            s += "file " + std::to_string(i) + " line " + std::to_string(line) + "\r\n";
        return s;
    };
    auto name = [](int i) {
        std::string s = "f";
        s += std::to_string(i);
        return s;
    };
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i)
        spit(work() / name(i), content(i));
    for (int i = 0; i < runs; ++i)
        pids.push_back(start({name(i)}, {}, i));
    for (int i = 0; i < runs; ++i) {
        Result r = finish(pids[i], {}, i);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = content(i);
        std::erase(want, '\r');
        EXPECT_EQ(slurp(work() / name(i)), want) << i;
    }
    EXPECT_TRUE(copies().empty());
}

// Kills runs on a 32 MiB file of such lines at moments across a whole run
// and checks that the next run finishes each, converting it once.
void Cli::kill_sweep(const std::string& head, const std::string& line, fs::path dir) {
    // On tmpfs where there is one, so that a large file is quick to make.
    if (dir.empty()) dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : root_;
    std::string templ = (dir / "lintrim-interrupt.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const fs::path big = fs::path(templ) / "big";
    const fs::path tmpdir = fs::path(templ) / "tmp";
    fs::create_directory(tmpdir);
    const Launch there{.tmpdir = tmpdir.string()};
    std::string in = head;
    while (in.size() < (32 << 20))
        in += line;
    spit(big, in);
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(run({big.string()}, there).status, 0);
    const auto whole_run = std::chrono::steady_clock::now() - begun;
    const std::string want = slurp(big);
    // What a second run makes of it, which differs where a CR CR LF was.
    ASSERT_EQ(run({big.string()}, there).status, 0);
    const std::string twice = slurp(big);

    int old = 0, mixed = 0;
    for (int sig : {SIGTERM, SIGKILL}) {
        const int moments = sig == SIGTERM ? 8 : 32;
        for (int i = 0; i < moments; ++i) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << " at " << i << "/" << moments);
            spit(big, in);
            pid_t pid = start({big.string()}, there);
            std::this_thread::sleep_for(whole_run * i / moments);
            kill(pid, sig);
            Result r = finish(pid);
            const bool was_old = holds(big, in), is_new = !was_old && holds(big, want);
            old += was_old;
            if (sig == SIGTERM) {
                // Caught: the file is old or new, never a mix, and the copy is gone.
                EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status << r.err;
                EXPECT_TRUE(was_old || is_new) << "a mix";
            } else {
                // With a record on the file, its copy is found from any TMPDIR;
                // a copy it never used is cleared by the next run in its own.
                // A copy is found whatever TMPDIR the next run has: named in a
                // record on the file, or beside it.
                const bool elsewhere = i % 2 == 1;
                Result again = run({big.string()}, elsewhere ? Launch{} : there);
                EXPECT_EQ(again.status, 0) << again.err;
                // Killed once it had finished, its record gone or not, it
                // may be converted a second time, but never a part of it.
                EXPECT_TRUE(holds(big, want) || (is_new && holds(big, twice)));
                if (!was_old && !is_new) {
                    ++mixed;
                    EXPECT_NE(again.err.find("finished an interrupted conversion"),
                              std::string::npos);
                }
                if (elsewhere) {
                    EXPECT_EQ(run({big.string()}, there).status, 0);
                }
                // Killed once the record of its finished file was gone, a run
                // leaves its copy.
                for (const fs::path& c : left_in({tmpdir, templ}))
                    if (is_new && records(templ)) fs::remove(c);
            }
            EXPECT_TRUE(left_in({tmpdir, templ}).empty());
        }
    }
    // Without records a file is replaced whole, never left part converted.
    EXPECT_TRUE(records(templ) || mixed == 0);
    fs::remove_all(templ);
    EXPECT_GT(old, 0) << "no run was stopped before its rewrite";
    std::printf("killed runs that left the file part old, part new: %d of 32\n", mixed);
}

TEST_F(Cli, AnInterruptedRunIsFinishedByTheNextOne) {
    // CR LF text, and text whose line ends differ (bare LF, CR CR LF, a lone
    // CR), which one run converts once: its old content is rebuilt exactly.
    kill_sweep("", "an ordinary line of text, ended the DOS way\r\n");
    kill_sweep("", "a bare LF\nthen CR CR LF\r\r\na lone \r CR, then CR LF\r\n");
    // UTF-16, by its units.
    kill_sweep("\xff\xfe",
               text(U"UTF-16 \u00e9t\u00e9 \U0001F600, ended the DOS way\r\n", Unit::utf16le));
#if defined(__linux__)
    // Where no records are kept (ramfs), whatever TMPDIR the next run has.
    const fs::path ramfs = root_ / "ramfs";
    fs::create_directory(ramfs);
    if (geteuid() == 0 && emulator().empty() &&
        mount("ramfs", ramfs.c_str(), "ramfs", 0, nullptr) == 0) {
        EXPECT_FALSE(records(ramfs));
        kill_sweep("", "an ordinary line of text, ended the DOS way\r\n", ramfs);
        // Replacing a file would part it from its other links: refused.
        spit(ramfs / "a", "x\r\n");
        fs::create_hard_link(ramfs / "a", ramfs / "b");
        const Result r = run({(ramfs / "a").string()});
        EXPECT_TRUE(r.status == 2 && r.err.find("has 2 links") != std::string::npos) << r.err;
        EXPECT_EQ(slurp(ramfs / "b"), "x\r\n");
        // The file that replaces it gets its owner's set-user-ID bit.
        spit(ramfs / "p", "x\r\n");
        ASSERT_EQ(chmod((ramfs / "p").c_str(), 04755), 0);
        EXPECT_EQ(run({(ramfs / "p").string()}).status, 0);
        EXPECT_EQ(fs::status(ramfs / "p").permissions() & fs::perms::set_uid, fs::perms::set_uid);
        // Root's run killed on another's file, whose replacement it had given
        // them, its name held or not by a third's entry, beside a file of the
        // user's: the next run removes what it left, and only that.
        for (const bool held : {false, true}) {
            if (strace().empty()) break;
            const fs::path o = ramfs / "o", taken = ramfs / ".lintrim.o",
                           own = ramfs / ".lintrim.o.backup";
            spit(o, "x\r\n"), spit(own, "kept\n"), held ? spit(taken, "") : void();
            ASSERT_EQ(chown(o.c_str(), 65534, 65534) | (held ? chown(taken.c_str(), 1, 1) : 0), 0);
            run({o.string()},
                {.wrap = {strace(), "-o", "/dev/null", "-e", "inject=fsync:signal=KILL"}});
            EXPECT_TRUE(run({o.string()}).status == 0 && slurp(o) == "x\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(ramfs), {}), held ? 6 : 5);
            fs::remove(o), fs::remove(taken), fs::remove(own);
        }
        umount2(ramfs.c_str(), MNT_DETACH);
    }
    // FAT-like, through FUSE where the kernel has no driver: exFAT shows one
    // mode for every file, numbers files anew at each mount, and keeps no
    // links and no attributes.
    const std::string d = root_.string();
    if (geteuid() == 0 && emulator().empty() &&
        shell("command -v mkfs.exfat mount.exfat-fuse losetup >/dev/null") == 0 &&
        shell("cd " + d + " && mkdir exfat && truncate -s 160M exfat.img && mkfs.exfat exfat.img " +
              ">/dev/null && losetup -f --show exfat.img >exfat.dev && " +
              "mount.exfat-fuse $(cat exfat.dev) exfat 2>/dev/null") == 0) {
        EXPECT_FALSE(records(root_ / "exfat"));
        kill_sweep("", "an ordinary line of text, ended the DOS way\r\n", root_ / "exfat");
        EXPECT_EQ(shell("cd " + d + " && umount exfat && losetup -d $(cat exfat.dev)"), 0);
    } else {
        std::fprintf(stderr, "no exFAT through FUSE here (it needs root, mkfs.exfat, "
                             "mount.exfat-fuse and losetup): the FAT case is skipped\n");
    }
#endif
}

TEST_F(Cli, ARewriteInterruptedOnADiskPluggedInAgainUnderAnotherNumberIsFinished) {
    if (geteuid() != 0 || strace().empty() ||
        shell("command -v losetup mkfs.ext4 >/dev/null") != 0 || !records())
        GTEST_SKIP() << "needs root, strace, losetup, mkfs.ext4, and records";
    // An ext4 image on a loop device; detached, and attached again once
    // another image has taken the number.
    const std::string d = root_.string(), f = d + "/mnt/f";
    ASSERT_EQ(shell("cd " + d +
                    " && mkdir mnt && truncate -s 64M disk && truncate -s 1M other && "
                    "mkfs.ext4 -q disk && losetup -f --show disk > dev && mount $(cat dev) mnt"),
              0);
    std::string in = "a line left as it is\n";
    while (in.size() < 200000)
        in += "a line ended the DOS way\r\n";
    spit(f, in);
    const std::vector<Call> calls = trace(f, {.tmpdir = ""});
    spit(f, in);
    // Killed right after the cut.
    const Call& cut = calls.at(matches(calls, "^ftruncate")[0] + 1);
    EXPECT_EQ(run({f}, {.tmpdir = "", .wrap = inject(cut, "signal=KILL")}).status, 128 + SIGKILL);
    ASSERT_EQ(
        shell("cd " + d +
              " && umount mnt && losetup -d $(cat dev) && losetup -f other && "
              "losetup -f --show disk > again && ! cmp -s dev again && mount $(cat again) mnt"),
        0);
    // A block copy of the volume, the same UUID and all, attached beside it:
    // its file never takes or removes the original's copy, and is finished
    // from its own, the clone's copy beside it.
    ASSERT_EQ(shell("cd " + d + " && mkdir clone && cp disk clone.img && " +
                    "losetup -f --show clone.img > cloned && mount $(cat cloned) clone"),
              0);
    const Result c = run({d + "/clone/f"}, {.tmpdir = ""});
    EXPECT_TRUE(c.status == 0 && holds(d + "/clone/f", without_cr(in))) << c.err;
    EXPECT_EQ(shell("umount " + d + "/clone && losetup -d $(cat " + d + "/cloned)"), 0);
    const Result r = run({f}, {.tmpdir = ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("finished an interrupted conversion"), std::string::npos) << r.err;
    EXPECT_TRUE(holds(f, without_cr(in)));
    EXPECT_EQ(shell("cd " + d +
                    " && umount mnt && losetup -d $(cat again) $(losetup -j other -O NAME -n)"),
              0);
}

TEST_F(Cli, EverySystemCallFailingOrKilledLeavesTheFileWholeOrRecoverable) {
    if (strace().empty()) GTEST_SKIP() << "needs strace, run natively";
    std::string rewrite = "an unchanged first line\n";
    for (int i = 0; i < 30000; ++i) // more than one block
        rewrite += "line " + std::to_string(i) + "\r\n";
    const std::pair<std::string, std::string> inputs[] = {
        {rewrite, without_cr(rewrite)},         // through a copy
        {"small\r\nfile\r\n", "small\nfile\n"}, // through a journal, or a copy when it is refused
        {"only the last LF missing", "only the last LF missing\n"}};
    std::map<std::string, std::set<std::string>> outcomes; // per call and fault
    for (const auto& [in, want] : inputs) {
        spit(work() / "f", in);
        for (const Call& c : trace("f")) {
            std::vector<std::string> faults{"error=EIO", "error=EINTR", "signal=KILL"};
            // brk fails by returning the old break, never an error: the C
            // library would take an injected one for a very high break.
            if (c.name == "brk") faults = {"signal=KILL"};
            if (c.name == "copy_file_range") faults.emplace_back("error=EXDEV");
            // A file system that takes no locks (NFS without its lock daemon).
            if (c.line.find("F_SETLK,") != std::string::npos) faults.emplace_back("error=ENOLCK");
            if (c.name.find("write") != std::string::npos || c.name == "copy_file_range" ||
                c.name == "ftruncate" || c.name == "fsync" || c.name == "fsetxattr")
                faults.emplace_back("error=ENOSPC");
            for (const std::string& fault : faults) {
                SCOPED_TRACE(c.line.substr(0, 100) + " with " + fault);
                spit(work() / "f", in);
                Result r = run({"f"}, {.wrap = inject(c, fault)});
                const std::string now = slurp(work() / "f");
                outcomes[c.name + " " + fault].insert(std::to_string(r.status) + (now == in ? " old"
                                                                                  : now == want
                                                                                      ? " new"
                                                                                      : " mixed"));
                if (r.status == 0) {
                    EXPECT_EQ(now, want);
                    // Only the banner may have come to harm.
                    EXPECT_TRUE(r.err.empty() ||
                                (one_report(r.err) && (r.err.find("standard output: ") == 9 ||
                                                       r.err.find("/dev/null: ") == 9)))
                        << r.err;
                } else if (fault == "signal=KILL") {
                    EXPECT_EQ(r.status, 128 + SIGKILL);
                } else {
                    EXPECT_EQ(r.status, 2);
                    EXPECT_TRUE(one_report(r.err)) << r.err;
                    // The run's own lock refused: the file is refused, untouched.
                    const bool run_lock = c.line.find("4611686018427387904") != std::string::npos;
                    EXPECT_TRUE(fault != "error=ENOLCK" ||
                                (now == in &&
                                 (!run_lock || r.err.find("takes no locks") != std::string::npos)))
                        << r.err;
                }
                // Old, converted, or finished by the next run, which says so.
                Result again = run({"f"});
                EXPECT_EQ(again.status, 0) << again.err;
                EXPECT_EQ(slurp(work() / "f"), want);
                if (now != in && now != want) {
                    EXPECT_NE(again.err.find("finished an interrupted conversion"),
                              std::string::npos);
                }
                // Stopped once the record of the finished file is gone, a
                // run leaves its copy.
                EXPECT_TRUE(copies().empty() || c.name.starts_with("unlink"));
                for (const fs::path& left : copies())
                    fs::remove(left);
            }
        }
    }
    for (const auto& [fault, seen] : outcomes) {
        std::string line;
        for (const std::string& o : seen)
            line += (line.empty() ? "" : ", ") + o;
        std::printf("%-32s -> status %s\n", fault.c_str(), line.c_str());
    }
}

TEST_F(Cli, TheContentAndRecordAreOnDiskBeforeTheFileChanges) {
    if (strace().empty()) GTEST_SKIP() << "needs strace, run natively";
    const bool recorded = records();
    std::string large = "\r\n"; // a change too large for a journal
    while (large.size() < 70000)
        large += "a line\r\n";
    struct Row {
        std::string content;
        bool copy; // else a journal, or no record at all
        std::size_t flushes;
    };
    // Without records the file is replaced whole: written beside it,
    // flushed, renamed over it, the directory flushed; never written itself.
    const Row rows[] = {{"a\r\nb\r\n", !recorded, recorded ? 2U : 2U},
                        {large, true, recorded ? 4U : 2U},
                        {"no last LF", false, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content.substr(0, 10));
        spit(work() / "f", row.content);
        const std::vector<Call> calls = trace("f");
        auto fd = [&](const std::string& pattern) {
            return fd_of(calls[matches(calls, pattern).back()]);
        };
        const std::string in = fd(open_f);
        EXPECT_NE(in, "1") << "the file opened where standard output was";
        const std::string write_in = "^(write|pwrite64|ftruncate)\\(" + in +
                                     ",|^copy_file_range\\([0-9]+, \\[[0-9]+\\], " + in + ",";
        // The copy written and sealed (its first bytes), flushed, its
        // name flushed with its directory; the file given its record and
        // flushed: only then may the file change, and one more flush ends
        // the run.
        std::vector<std::string> steps = {write_in, "^fsync\\(" + in + "\\)"};
        std::vector<std::string> before;
        if (!recorded && row.content.find('\r') != std::string::npos) {
            const std::string temp = fd(R"(O_CREAT\|O_EXCL)");
            steps = {"^(pwrite64\\(|copy_file_range\\([0-9]+, \\[[0-9]+\\], )" + temp + ", ",
                     "^fsync\\(" + temp + "\\)", "^rename",
                     "^fsync\\(" + fd(R"(^open(at)?\(.*O_DIRECTORY)") + "\\)"};
        } else if (row.copy) {
            const std::string temp = fd(R"(O_CREAT\|O_EXCL)");
            const std::string dir = fd(R"(^open(at)?\(.*O_DIRECTORY)"); // the last: the one flushed
            before = {"^pwrite64\\(" + temp + ", ",
                      "^pwrite64\\(" + temp + ", .*, " + std::to_string(lintrim::seal_size) +
                          ", 0\\) = ",
                      "^fsync\\(" + temp + "\\)", "^fsync\\(" + dir + "\\)"};
        }
        if (recorded && row.content.find('\r') != std::string::npos) {
            before.push_back("^fsetxattr\\(" + in + ", \"user.lintrim.rewrite\"");
            before.push_back("^fsync\\(" + in + "\\)");
        }
        steps.insert(steps.begin(), before.begin(), before.end());
        std::size_t done = 0;
        for (std::size_t i = matches(calls, open_f).back(); i < calls.size(); ++i) {
            const Call& c = calls[i];
            if (done < steps.size() && std::regex_search(c.line, std::regex(steps[done]))) {
                ++done;
            } else {
                EXPECT_TRUE(done >= steps.size() - 2 ||
                            !std::regex_search(c.line, std::regex(write_in)))
                    << "the input is written before step " << done << ": " << c.line;
            }
        }
        EXPECT_EQ(done, steps.size());
        std::size_t flushes = 0;
        for (const Call& c : calls) {
            flushes += c.name == "fsync";
            // Where the file keeps its record, TMPDIR is never listed; the
            // file is opened by its name only for a look.
            EXPECT_FALSE(recorded && c.name == "getdents64") << c.line;
            EXPECT_FALSE(LINTRIM_LOOKS && c.name.starts_with("open") &&
                         c.line.find("\"f\", ") != std::string::npos &&
                         c.line.find("O_PATH") == std::string::npos)
                << c.line;
        }
        EXPECT_EQ(flushes, row.flushes);
    }
}

// Replays every state a power cut can leave a rewrite of `in` in: through a
// journal, or through a copy where bits gives the file a set-ID bit.
void Cli::power_cuts(const std::string& in, fs::perms bits) {
#if defined(__linux__) && LINTRIM_TEST_XATTR
    const fs::path f = work() / "f";
    spit(f, in);
    fs::permissions(f, bits, fs::perm_options::add);
    const std::vector<Call> calls = trace("f");
    const std::string want = slurp(f);
    const char* attr = "user.lintrim.rewrite";
    // The record, and the copy it names if any, as a run killed at `at` left them.
    struct Left {
        std::string record, copy, copied;
    };
    auto journal = [&](const std::string& at) {
        spit(f, in);
        finish(start({"f"}, {.wrap = inject(calls[matches(calls, at).front()], "signal=KILL")}));
        Left l{std::string(1 << 16, '\0'), {}, {}};
        l.record.resize(static_cast<std::size_t>(
            std::max<ssize_t>(0, getxattr(f.c_str(), attr, l.record.data(), l.record.size()))));
        for (const fs::path& c : copies())
            l.copied = slurp(l.copy = c);
        fs::remove(l.copy);
        return l;
    };
    const std::string fd = fd_of(calls[matches(calls, open_f).front()]);
    const Left stages[] = {journal("^fsync\\(" + fd + "\\)"), journal("^ftruncate")};
    constexpr std::size_t block = 512;
    const Unit u = lintrim::unit_of(in);
    const std::string appended = text(U"x\r\n", u);
    const auto from = static_cast<std::size_t>(
        std::mismatch(in.begin(), in.end(), want.begin()).first - in.begin());
    const std::size_t blocks = (want.size() + block - 1) / block;
    int finished = 0;
    // Once the record is flushed, a power cut keeps any part of what came
    // next: the stage, the cut, any of the 512-byte blocks written; and bytes
    // may be appended since. The file's time is as the record says where
    // neither cut nor append reached the disk. The next run finishes the
    // rewrite or leaves the file as it is.
    for (unsigned mask = 0; mask < 1U << blocks; ++mask)
        for (const Left& stage : stages)
            for (bool cut : {false, true})
                for (const std::string& more : {std::string(), appended}) {
                    SCOPED_TRACE(testing::Message()
                                 << mask << " " << &stage - stages << cut << more.size());
                    std::string state = in;
                    for (std::size_t i = from; i < want.size(); ++i)
                        if ((mask >> (i / block) & 1) != 0) state[i] = want[i];
                    if (cut) state.resize(want.size());
                    state += more;
                    spit(f, state);
                    ASSERT_EQ(
                        setxattr(f.c_str(), attr, stage.record.data(), stage.record.size(), 0), 0);
                    if (!stage.copy.empty()) {
                        spit(stage.copy, stage.copied);
                        chmod(stage.copy.c_str(), 0600);
                    }
                    if (!cut && more.empty()) {
                        const timespec was =
                            lintrim::decode_record(stage.record).value().rw.modified;
                        const timespec times[2] = {was, was};
                        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
                    }
                    Result r = run({"f"});
                    EXPECT_EQ(slurp(f),
                              r.status == 0 ? want + lintrim::testing::model(more, u) : state);
                    EXPECT_TRUE(r.status == 0 || (r.status == 2 && one_report(r.err))) << r.err;
                    finished += r.status == 0 ? 1 : 0;
                    removexattr(f.c_str(), attr);
                    fs::remove(stage.copy);
                }
    std::printf("power-cut states finished: %d of %u\n", finished, 8U << blocks);
#else
    (void)in, (void)bits;
#endif
}

TEST_F(Cli, APowerCutLeavesAJournalledFileFinishedOrRefused) {
    if (strace().empty() || !records())
        GTEST_SKIP() << "needs strace, and a file system that keeps attributes";
    std::string crlf, mixed;
    for (int i = 0; i < 200; ++i) {
        crlf += "line " + std::to_string(i) + "\r\n";
        mixed += std::string(i % 3 == 0 ? "bare LF\n" : i % 3 == 1 ? "CR CR LF\r\r\n" : "a \r\r\n");
    }
    std::string utf16 = text(U"\uFEFF", Unit::utf16be);
    for (int i = 0; i < 90; ++i)
        utf16 += text(U"line \u00e9\r\n", Unit::utf16be);
    power_cuts(crlf, fs::perms::none);
    power_cuts(mixed, fs::perms::none);
    power_cuts(utf16, fs::perms::none);
    // Through a copy: a file with a set-ID bit has no journal.
    power_cuts(mixed, fs::perms::set_uid);
    power_cuts(utf16, fs::perms::set_uid);
}

// A rewrite in place, over chunks of 1 MiB: a kill at each call; a power cut while a chunk is
// written, keeping any of its 512-byte blocks, then bytes appended or not; and what a user does
// next.
TEST_F(Cli, ARewriteInPlaceStoppedAnywhereIsFinishedOrRefused) {
    if (strace().empty() || !records())
        GTEST_SKIP() << "needs strace, and a file system that keeps attributes";
    const fs::path f = work() / "f";
    std::string in;
    for (int i = 0; in.size() < (5U << 19); ++i)
        in += "line " + std::to_string(i) + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r\r\n");
    const std::string want = lintrim::testing::model(in), more = "x\r\n";
    spit(f, in);
    const std::vector<Call> calls = trace("f");
    const std::string fd = fd_of(calls[matches(calls, open_f).front()]);
    // A fresh f, a run on it killed at the call c; what it left.
    const auto killed_at = [&](const Call& c) {
        fs::remove(f), fs::remove_all(work() / "d"), spit(f, in);
        EXPECT_EQ(finish(start({"f"}, {.wrap = inject(c, "signal=KILL")})).status, 128 + SIGKILL);
        return slurp(f);
    };
    for (std::size_t i = matches(calls, "^fsetxattr").front();
         i <= matches(calls, "^fremovexattr").back(); ++i) {
        SCOPED_TRACE(calls[i].line.substr(0, 60));
        killed_at(calls[i]);
        EXPECT_EQ(run({"f"}).status, 0);
        EXPECT_TRUE(slurp(f) == want);
    }
    const std::vector<std::size_t> writes = matches(calls, "^pwrite64\\(" + fd + ",");
    ASSERT_GE(writes.size(), 3U);
    std::mt19937 pick(1);
    const std::regex placed(", ([0-9]+), ([0-9]+)\\) = ");
    for (std::size_t w : writes) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(calls[w].line, m, placed));
        const std::size_t len = std::stoul(m[1]), off = std::stoul(m[2]);
        for (int round = 0; round < 4; ++round) {
            std::string state = killed_at(calls[w]);
            for (std::size_t b = off; b < off + len; b += 512)
                if (round == 1 || (round > 1 && pick() % 2 == 0))
                    state.replace(b, std::min<std::size_t>(512, off + len - b), want, b,
                                  std::min<std::size_t>(512, off + len - b));
            spit(f, state + (round % 2 == 0 ? more : ""));
            Result r = run({"f"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(f) == want + (round % 2 == 0 ? "x\n" : ""));
        }
    }
    // Killed as the second chunk was to be written; then an edit (an X at
    // a byte), the old content put back, or another file put in its place;
    // the status, the way out of a refusal ("" for none), and the result
    // ("" for the file as it then stood, converted).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(calls[writes[1]].line, m, placed));
    const std::size_t written = std::stoul(m[2]);
    const auto edit = [&](std::size_t at) {
        return [&f, at] {
            std::string s = slurp(f);
            s[at] = 'X';
            spit(f, s);
        };
    };
    const auto renamed_over = [&](const std::string& content) {
        return [&, content] { spit(work() / "x", content), fs::rename(work() / "x", f); };
    };
    struct Then {
        std::function<void()> then;
        int status;
        std::string way, result;
        std::size_t killed = 0; // the call killed, if not the second chunk's write
        bool finishable = true; // a refusal offers to finish
    };
    const std::size_t cut_flush = matches(calls, "^fsync\\(" + fd + "\\)").back();
    std::string tail_edited = in, head_edited = want;
    tail_edited[in.size() - 3] = 'X';
    head_edited[written - 9] = 'X';
    const Then thens[] = {
        {edit(written - 9), 2, "finish", head_edited},                      // the part converted
        {edit(written + (1U << 20) + 20), 2, "as it stands", ""},           // the old, read already
        {edit(in.size() - 3), 0, "", lintrim::testing::model(tail_edited)}, // not read yet
        {[&] { spit(f, in); }, 0, "", want},                                // the old content back
        {renamed_over(in), 0, "", want},                                 // a backup renamed over it
        {renamed_over("new\r\n"), 2, "as it stands", "new\n", 0, false}, // sed -i
        {[&] {
             fs::create_directory(work() / "d"), fs::rename(f, work() / "d" / "f");
             fs::create_symlink("d/f", f);
         },
         0, "", want}, // moved, and reached through a link
        // Finished by a run killed once its journal went: the record shows it whole.
        {[&] {
             finish(start({"f"}, {.wrap = inject({"unlink", 1, ""}, "signal=KILL")}));
         },
         0, "", want},
        // Cut short of where the chunk's input ended: no finishing then.
        {[&] { fs::resize_file(f, written); }, 2, "as it stands", "", 0, false},
        // A power cut after the cut that kept the cut and lost the last block.
        {[&] {
             std::string s = slurp(f);
             const std::size_t from = want.size() / 512 * 512;
             spit(f, s.replace(from, want.size() - from, in, from, want.size() - from));
         },
         0, "", want, cut_flush},
    };
    for (const Then& t : thens) {
        SCOPED_TRACE(&t - thens);
        killed_at(calls[t.killed ? t.killed : writes[1]]);
        t.then();
        const std::string state = slurp(f);
        Result r = run({"f"});
        EXPECT_EQ(r.status, t.status) << r.err;
        if (!t.way.empty()) {
            EXPECT_TRUE(slurp(f) == state);
            EXPECT_EQ(r.err.find("to finish") != std::string::npos, t.finishable) << r.err;
            EXPECT_EQ(follow(r.err, t.way), 0) << r.err;
        }
        EXPECT_TRUE(slurp(f) == (t.result.empty() ? lintrim::testing::model(state) : t.result));
        EXPECT_TRUE(copies().empty());
    }
}

// A large change needs room for its journal, not for a second copy: a 10
// MiB file converts where 6 MiB are free.
TEST_F(Cli, AFileLargerThanTheFreeSpaceIsConverted) {
#if defined(__linux__)
    const fs::path room = root_ / "room";
    fs::create_directory(room);
    if (geteuid() != 0 || mount("tmpfs", room.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "needs root, to mount a small file system";
    if (!records(room)) {
        umount2(room.c_str(), MNT_DETACH);
        GTEST_SKIP() << "without records a file is replaced whole";
    }
    std::string in;
    while (in.size() < (10U << 20))
        in += "a line of text to convert\r\n";
    spit(room / "f", in);
    Result r = run({(room / "f").string()}, {.tmpdir = ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(room / "f") == without_cr(in));
    umount2(room.c_str(), MNT_DETACH);
#endif
}

TEST_F(Cli, WhatOthersDoToTheFileDuringARunIsNeverLost) {
    if (strace().empty() || !records())
        GTEST_SKIP() << "needs strace, and records: without them the file is never written";
    std::string lines;
    for (int i = 0; i < 30000; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    const std::string more = "appended\r\n";
    // Picks, in a traced run whose input is descriptor fd, the call to hold
    // the run at; the line is appended while it is held, or a new file
    // holding it is renamed over the path.
    using Pick = std::function<std::size_t(const std::vector<Call>&, const std::string& fd)>;
    auto first_write = [](const auto& calls, const std::string& fd) {
        return matches(calls, "^(pwrite64\\(" + fd + ",|copy_file_range\\([0-9]+, \\[[0-9]+\\], " +
                                  fd + ",)")
            .front();
    };
    struct Moment {
        const char* when;
        std::string in;
        Pick pick;
        int status;
        std::string result;
        bool replace = false;
        std::function<void()> prepare = [] {}; // after the file is made
        std::function<void()> meanwhile = {};  // instead of the append
    };
    const auto program = [&] { make_root_program(work() / "f"); };
    const auto overwrite = [&] { EXPECT_TRUE(write_as_nobody(work() / "f", "EVIL")); };
    const Moment moments[] = {
        {"at the last look before the copy-back", lines,
         [&](const auto& calls, const std::string& fd) {
             std::size_t last = 0;
             for (std::size_t i : matches(calls, fstat_of(fd)))
                 if (i < first_write(calls, fd)) last = i;
             return last;
         },
         2, lines + more},
        {"as the copy-back starts", lines, first_write, 2, without_cr(lines) + more},
        {"as a journalled rewrite starts", "a\r\nb\r\n", first_write, 2, "a\nb\n" + more},
        {"after the last flush", lines,
         [](const auto& calls, const std::string& fd) {
             return matches(calls, "^fsync\\(" + fd + "\\)").back();
         },
         2, without_cr(lines) + more},
        {"before the last LF", "no LF",
         [](const auto& calls, const std::string& fd) {
             return matches(calls, "^write\\(" + fd + ", \"\\\\n\"").front();
         },
         2, "no LF" + more + "\n"},
        {"renamed over as the copy-back starts", lines, first_write, 2, more, true},
        {"root's set-user-ID program written by nobody as the copy-back starts", lines, first_write,
         2, "EVIL" + without_cr(lines).substr(4), false, program, overwrite},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.when);
        if (m.meanwhile && geteuid() != 0) continue;
        spit(work() / "f", m.in);
        m.prepare();
        const std::vector<Call> calls = trace("f");
        const std::string fd = fd_of(calls[matches(calls, open_f).front()]);
        const Call& at = calls[m.pick(calls, fd)];
        spit(work() / "f", m.in);
        m.prepare();
        pid_t pid = start({"f"}, {.wrap = inject(at, "delay_enter=400000")});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (m.meanwhile) {
            m.meanwhile();
        } else {
            int out = open((work() / "f").c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(::write(out, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            close(out);
        }
        if (m.replace) {
            spit(work() / "new", more);
            fs::rename(work() / "new", work() / "f");
        }
        Result r = finish(pid);
        EXPECT_EQ(r.status, m.status) << r.err << at.line;
        EXPECT_EQ(slurp(work() / "f"), m.result) << at.line;
        EXPECT_TRUE(m.status == 0 ? r.err.empty() : one_report(r.err)) << r.err;
        EXPECT_EQ(fs::status(work() / "f").permissions() & fs::perms::set_uid, fs::perms::none);
        // A set-ID bit that cannot be settled leaves the record and copy.
        EXPECT_TRUE(m.meanwhile || copies().empty());
        clear_leftovers(work() / "f");
    }
}

TEST_F(Cli, WhatOthersLeaveInTmpdirIsNeitherTrustedNorInTheWay) {
    const std::string in = "a\r\nb\r\n", want = "a\nb\n";
    const fs::path f = work() / "f";
    spit(f, in);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    const std::string mine = (tmp() / ("lintrim." + std::to_string(st.st_ino) + ".")).string();
    // A stranger's file (or, unless root, one of ours that is not private), a
    // link to the file itself, and a copy of ours that was never sealed.
    spit(mine + "strngr", "planted");
    if (geteuid() == 0) {
        ASSERT_EQ(chown((mine + "strngr").c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(f, mine + "linked");
    spit(mine + "unseal", "part");
    fs::permissions(mine + "unseal", fs::perms::owner_read | fs::perms::owner_write);
    Result r = run({"f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(f), want);
    EXPECT_EQ(slurp(mine + "strngr"), "planted");
    EXPECT_TRUE(fs::is_symlink(mine + "linked"));
    EXPECT_TRUE(fs::exists(mine + "unseal")); // TMPDIR is never listed
    fs::remove(mine + "strngr");
    fs::remove(mine + "linked");
    fs::remove(mine + "unseal");

    // One of ours, but not private: neither trusted nor in the way, even for a
    // user who could not open it.
    spit(mine + "rdonly", "planted");
    fs::permissions(mine + "rdonly", fs::perms::owner_read);
    fs::permissions(f, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                           ~fs::perms::others_exec);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((mine + "rdonly").c_str(), 65534, 65534), 0);
    }
    spit(f, in);
    r = run({"f"}, {.unprivileged = true});
    // Without records root's file is replaced whole, which only root may do.
    const bool root_s = !records() && geteuid() == 0;
    EXPECT_EQ(r.status, root_s ? 2 : 0) << r.err;
    EXPECT_EQ(slurp(f), root_s ? in : want);
    EXPECT_EQ(slurp(mine + "rdonly"), "planted");
    fs::remove(mine + "rdonly");

    if (strace().empty()) GTEST_SKIP() << "the rest needs strace, run natively";
    // A run on `name` holding `content`, held or killed (`what`) at the first
    // call that matches `at`.
    auto held = [&](
                    const std::string& name, const std::string& content, const std::string& at,
                    const std::string& what, int id = 0, Launch how = {},
                    const std::function<void()>& prepare = [] {}) {
        spit(work() / name, content);
        prepare();
        const std::vector<Call> calls = trace(name, how);
        spit(work() / name, content);
        prepare();
        how.wrap = inject(calls[matches(calls, at).front()], what);
        return start({name}, how, id);
    };
    // Enough to change that it goes to a copy rather than a journal.
    std::string big = in;
    while (big.size() < 70000)
        big += "a line\r\n";
    const std::string big_want = without_cr(big);
    const std::string sealed = "^rt_sigprocmask\\(SIG_BLOCK";
    // The sealed copy of another file, under a name that this one's could have.
    EXPECT_EQ(finish(held("g", big, sealed, "signal=KILL")).status, 128 + SIGKILL);
    ASSERT_FALSE(copies().empty());
    fs::rename(copies()[0], mine + "foreig");
    fs::remove(work() / ".lintrim.g"); // its marker
    spit(f, in);
    r = run({"f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(f), want);
    EXPECT_TRUE(fs::exists(mine + "foreig"));
    fs::remove(mine + "foreig");

    // This file's own sealed copy, made before the file was touched, which
    // has grown since: the copy was never applied, and goes, where the
    // record says so; without records, it was never needed.
    EXPECT_EQ(finish(held("f", big, sealed, "signal=KILL")).status, 128 + SIGKILL);
    std::ofstream(f, std::ios::binary | std::ios::app) << "more\r\n";
    r = run({"f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(f), big_want + "more\n");
    EXPECT_TRUE(copies().empty());
    clear_leftovers(f);

    // Runs at once: the second waits for the first to end, whether or not
    // the first has made its copy yet, then converts the file as it finds it:
    // in the append rows the first gave up on it, a line having come meanwhile.
    struct Together {
        std::string content, hold_at;
        bool append;
    };
    const Together together[] = {{big, sealed, false},
                                 {big, sealed, true},
                                 {in, sealed, true},
                                 {big, "^pread64", false},
                                 {"a\nb", "^fcntl\\([0-9]+, F_SETFL", false}};
    for (const Together& t : together) {
        SCOPED_TRACE(t.hold_at);
        pid_t first = held("f", t.content, t.hold_at, "delay_enter=600000", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pid_t second = start({"f"}, {}, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (t.append) std::ofstream(f, std::ios::binary | std::ios::app) << "c\r\n";
        EXPECT_EQ(finish(first, {}, 1).status, t.append ? 2 : 0);
        r = finish(second, {}, 2);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(f), without_cr(t.content + (t.append ? "c\r\n" : "")) +
                                (t.content.back() == 'b' ? "\n" : ""));
        EXPECT_TRUE(copies().empty());
    }

    // A run killed once the file carries its record: the file itself says it
    // may be half converted, and whatever TMPDIR the next run has, it is
    // finished only from its journal or its own whole copy. What a writer of
    // the file does to its record (the rows marked so, done as nobody) moves
    // the run to nothing but a refusal.
    if (!records()) GTEST_SKIP() << "the rest needs a file system that keeps attributes";
    const std::string cut = "^ftruncate", copying = "^copy_file_range\\([0-9]+, \\[4097\\]",
                      recorded = "^fsync", writing = "^pwrite64";
    std::string lines; // from which an editor deletes the last five
    for (int i = 0; i < 100; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    const std::string mac = "line1\rline2\rline3\r";
    auto copy = [&] { return copies().at(0); };
    auto append = [&](const char* more) {
        return [&f, more] { std::ofstream(f, std::ios::binary | std::ios::app) << more; };
    };
    auto poke = [](const std::function<fs::path()>& where, long at, const char* what) {
        return [=] { std::fstream(where(), std::ios::in | std::ios::out).seekp(at) << what; };
    };
    auto file = [&] { return f; };
    auto attack = [&](const std::function<void(lintrim::Record&)>& change) {
        return [&f, change] {
            // A group-writable file of root's, as nobody rewrites its record.
            ASSERT_EQ(chown(f.c_str(), 0, 65534), 0);
            ASSERT_EQ(chmod(f.c_str(), 0775), 0);
            EXPECT_TRUE(as_nobody([&] { return forge(f, change); }));
        };
    };
    auto repoint = [&](const std::string& to) {
        return attack([to](lintrim::Record& rec) { rec.copy = to; });
    };
    // Named as a copy of this file would be: a FIFO with a writer waiting for
    // a reader, and root's own private file behind a symbolic link, locked.
    const std::string named = "/lintrim." + std::to_string(st.st_ino) + ".abcdef";
    fs::create_directories(root_ / "evil");
    fs::create_directory_symlink(fs::path("../root"), root_ / "evil" / "link");
    fs::create_directories(root_ / "root");
    ASSERT_EQ(mkfifo((root_.string() + "/evil" + named).c_str(), 0666), 0);
    spit(root_.string() + "/root" + named, "root's");
    chmod((root_.string() + "/root" + named).c_str(), 0600);
    const int locked = open((root_.string() + "/root" + named).c_str(), O_RDWR);
    ASSERT_EQ(lockf(locked, F_TLOCK, 1), 0); // an fcntl lock of its first byte
    const pid_t writer = fork();
    if (writer == 0) {
        alarm(120);
        _exit(open((root_.string() + "/evil" + named).c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    const auto replace = [&] {
        spit(work() / "sed", "what sed -i left\r\n");
        fs::rename(work() / "sed", f);
    };
    struct After {
        const char* what;
        const std::string& content;
        std::string kill_at;
        std::function<void()> then;
        int status;
        std::string file; // "" for as the kill left it
        const char* says;
        bool attacker = false;
        // Set-ID bits: from before the killed run, root's program or the
        // owner's file (both runs then the owner's); in the end, kept or not.
        enum { none, root, owner, kept } bits = none;
        std::optional<std::string> tmpdir{};
        std::optional<std::string> killed_tmpdir{}; // the TMPDIR of the run killed
        std::function<void()> before = [] {};       // done to the file before the killed run
        std::string also{}; // another name of the file, or where it went, then finished
    };
    // A TMPDIR in memory, emptied by a reboot, where the file is on disk.
    std::string shm = fs::is_directory("/dev/shm") ? "/dev/shm/lintrim-test.XXXXXX" : "";
    if (!shm.empty() && mkdtemp(shm.data()) == nullptr) shm.clear();
    const auto program = [&] { make_root_program(f); };
    // The file as it was, modified last when the record says.
    const auto lose_cut = [&] {
        spit(f, big);
        timespec was[2] = {};
        ASSERT_TRUE(forge(f, [&](lintrim::Record& rec) { was[0] = was[1] = rec.rw.modified; }));
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), was, 0), 0);
    };
    std::string more_lines; // more to change than a journal holds
    while (more_lines.size() < 70000)
        more_lines += "another line\r\n";
    const std::string one_two = "one\r\ntwo\nthree\r\n", cr_cr_lf = "a\r\r\n";
    std::string short_lines; // that cut, is shorter by more than that
    while (short_lines.size() < 240000)
        short_lines += "x\r\n";
    const auto set_uid = attack([](lintrim::Record& rec) { rec.rw.set_id = S_ISUID; });
    // Replaced, then changed so, asking to finish.
    const auto replaced_asking = [&](const std::function<void()>& change) {
        return [&, change] {
            replace(), change();
            ASSERT_EQ(shell("setfattr -n user.lintrim.resolve -v finish " + f.string()), 0);
        };
    };
    // The file's directory renamed, or copied (with its records, by cp -a)
    // and the first removed (cp -r and rm, mv to another file system): the
    // marker comes along, naming the copy where it was.
    enum Move { rename, copy_it, copy_records };
    const auto move_dir = [&](const fs::path& to, Move how = copy_it) {
        return [&, to, how] {
            const fs::path from = fs::canonical(f).parent_path();
            fs::create_directories(to);
            for (const auto& e : std::vector(fs::directory_iterator(from), {})) {
                const fs::path& p = e.path();
                if (p.filename() != "f" && !p.filename().string().starts_with(".lintrim."))
                    continue;
                if (how == rename) fs::rename(p, to / p.filename());
                if (how == copy_it) fs::copy(p, to / p.filename(), fs::copy_options::copy_symlinks);
                if (how == copy_records) {
                    ASSERT_EQ(shell("cp -a " + p.string() + " " + to.string()), 0);
                }
                if (how != rename) fs::remove(p);
            }
            fs::remove(f), fs::remove(work() / ".lintrim.f");
            fs::create_symlink(to / "f", f);
        };
    };
    const fs::path ram = root_ / "ram"; // a file system without records
    fs::create_directory(ram);
    const bool ram_mounted = geteuid() == 0 && shell("mount -t ramfs ramfs " + ram.string()) == 0;
    const std::string beside = fs::is_directory("/dev/shm") ? "/dev/shm" : "";
    // Killed after the cut, then; its copy beside it where killed names a
    // TMPDIR on another file system.
    const auto cut_row = [&](
                             const char* what, std::function<void()> then, int status,
                             const std::string& then_file, const char* says,
                             const std::string& also = {},
                             std::optional<std::string> killed = std::nullopt,
                             std::function<void()> before = [] {}) {
        return After{
            what,        big, copying,           std::move(then),   status, then_file, says, false,
            After::none, {},  std::move(killed), std::move(before), also};
    };
    const auto beside_row = [&](const char* what, std::function<void()> then, int status,
                                const std::string& then_file, const char* says,
                                const std::string& also = {}, bool skip = false) {
        return cut_row(what, std::move(then), status, then_file, says, also, skip ? "" : beside);
    };
    const After afters[] = {
        {"another TMPDIR", big, copying, [] {}, 0, big_want, "finished an", false, After::none,
         root_.string()},
        {"killed after the cut, nothing written, then appended", big, copying, append("c\r\n"), 2,
         "", "nothing of an interrupted conversion is written"},
        {"its cut lost to a power cut, with its time", big, copying, lose_cut, 0, big_want, ""},
        {"copy gone", big, copying, [&] { fs::remove(copy()); }, 2, "", "not the one made for it"},
        {"copy another user's", big, copying,
         [&] {
             chown_all({copy(), f, work() / ".lintrim.f"});
         },
         2, "", "is another user's (uid 65534)", true},
        {"TMPDIR in memory, emptied after the cut", big, copying, [&] { clear(shm); }, 0, big_want,
         "finished an", false, After::none, shm, shm},
        {"copy not private", big, copying, [&] { fs::permissions(copy(), fs::perms::all); }, 2, "",
         "not the one made for it"},
        {"copy altered", big, copying, poke(copy, 5000, "A"), 2, "", "not the one made for it"},
        {"edited since, same size", big, cut, poke(file, 3, "x"), 2, "", "changed since"},
        // The record goes last, and shows the file finished: converted once.
        {"finished, record left, copy gone", big, "^fremovexattr", [] {}, 0, big_want, ""},
        {"CR CR LF, finished, killed as its copy goes", big + cr_cr_lf, "^unlinkat", [] {}, 0,
         big_want + "a\r\n", ""},
        {"killed before sealing its copy", big, "^pwrite64\\([0-9]+, \"nltseal", [] {}, 0, big_want,
         ""},
        {"journal: finished, record left, then appended", in, "^fremovexattr", append("c\r\n"), 0,
         want + "c\n", ""},
        {"journal: killed as it writes, then edited", in, writing, poke(file, 2, "y"), 2, "",
         "changed since"},
        {"journal: killed as it writes, then replaced", in, writing, replace, 2, "",
         "in that file's own record"},
        {"CR line ends, killed before the cut, then appended", mac, recorded, append("X"), 0,
         mac + "X\n", ""},
        {"killed before the cut, then shortened", lines, recorded,
         [&] { fs::resize_file(f, lines.size() - 40); }, 2, "", "or its old end, edited"},
        {"set-user-ID forged into the record", big, copying, set_uid, 2, "",
         "not the one made for it", true},
        {"set-user-ID forged into a journal", in, writing, set_uid, 2, "", "cannot be read", true},
        {"a locked root file behind a symbolic link", big, copying,
         repoint(root_.string() + "/evil/link" + named), 2, "", "not the one made for it", true},
        {"a FIFO", big, copying, repoint(root_.string() + "/evil" + named), 2, "",
         "not the one made for it", true},
        {"a control sequence", big, copying,
         repoint("/tmp/\x1b[31m\nlintrim: /etc/shadow: finished an interrupted conversion"), 2, "",
         "\\033", true},
        {"part written, finished, then failing on what was appended", short_lines, copying,
         [&] {
             poke(file, 0, without_cr(short_lines).substr(0, 1024).c_str())();
             append(more_lines.c_str())();
         },
         2, without_cr(short_lines) + more_lines, "was finished first", false, After::none,
         (root_ / "none").string()},
        // The old content is rebuilt exactly, whatever the line ends, and
        // a rewrite is converted once.
        {"mixed, finished, record left, then as much appended as the cut took", one_two,
         "^fremovexattr", append("k\n"), 0, "one\ntwo\nthree\nk\n", ""},
        {"mixed, killed before the cut, then edited, same size", one_two, cut, poke(file, 3, "x"),
         2, "", "changed since"},
        {"CR CR LF, killed as it writes", cr_cr_lf, writing, [] {}, 0, "a\r\n", "finished an"},
        // Bytes that fit both "never cut" and "cut, then appended" are refused.
        {"finished, record left, then the bytes the cut took appended", in, "^fremovexattr",
         append("\r\n"), 2, "", "is its old end"},
        {"killed before the cut, then its last line edited", lines, cut,
         poke(file, static_cast<long>(lines.size()) - 3, "x"), 2, "", "or its old end, edited"},
        {"a journal on a set-user-ID file", in, writing, program, 2, "", "carries a journal", true,
         After::kept},
        {"root's program written by nobody after its run was killed", big, copying,
         [&] { EXPECT_TRUE(write_as_nobody(f, "EVILEVIL")); }, 2, "", "cleared its set-ID bits",
         true, After::root},
        {"the owner's set-user-ID file, killed before its bit came back", big, "^fchmod", [] {}, 0,
         big_want, "", true, After::owner},
        // Then replaced by another file, as sed -i does: no record on it, but
        // the marker beside it names the copy of the file it replaced.
        // Its copy in TMPDIR, or beside it; or by its backup, which is
        // converted as it stands.
        {"killed after the cut, then replaced", big, copying, replace, 2, "", "put in its place"},
        {"killed after the cut, then replaced, its copy sealed by another version", big, copying,
         [&] { poke(copy, 1, "X")(), replace(); }, 2, "", "cannot read"},
        {"killed after the cut, then its backup renamed over it", big, copying,
         [&] {
             spit(work() / "backup", big);
             fs::rename(work() / "backup", f);
         },
         0, big_want, ""},
        {"killed after the cut, then replaced, its copy beside it",
         big,
         copying,
         replace,
         2,
         "",
         "put in its place",
         false,
         After::none,
         {},
         fs::is_directory("/dev/shm") ? "/dev/shm" : ""},
        // Its copy beside it, then moved to another directory and reached
        // through a link: the record names the copy wherever it is.
        {"killed after the cut, then moved",
         big,
         copying,
         [&] {
             fs::create_directory(work() / "moved");
             fs::rename(f, work() / "moved" / "f");
             fs::create_symlink("moved/f", f);
         },
         0,
         big_want,
         "finished an",
         false,
         After::none,
         {},
         fs::is_directory("/dev/shm") ? "/dev/shm" : ""},
        // The copy is still needed by the file moved aside, maybe made from
        // it, or by its name in another directory: neither the new file nor
        // its way out removes it.
        cut_row(
            "killed after the cut, then moved aside and replaced",
            [&] { fs::rename(f, work() / "f.old"), spit(f, "new\r\n"); }, 2, "", "put in its place",
            "f.old"),
        // The copy's content goes to no other user's file, whatever it asks.
        {"killed after the cut, then replaced by another user's, asking to finish", big, copying,
         replaced_asking([&] { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); }), 2, "",
         "goes to none of this one's", true},
        // Nor to a file that others may read who could not read that one.
        cut_row("killed after the cut, private, then replaced by one others may read, asking to "
                "finish",
                replaced_asking([&] { ASSERT_EQ(chmod(f.c_str(), 0644), 0); }), 2, "",
                "who could not read that file", {}, std::nullopt,
                [&] { ASSERT_EQ(chmod(f.c_str(), 0600), 0); }),
        {"killed after the cut, moved aside and replaced, then the one moved aside finished", big,
         copying,
         [&] {
             fs::rename(f, work() / "f.old"), spit(f, "new\r\n");
             EXPECT_TRUE(run({"f.old"}).status == 0 && slurp(work() / "f.old") == big_want);
             fs::remove(work() / "f.old");
         },
         2, "", "put in its place"},
        cut_row(
            "killed after the cut with another name, then its backup renamed over it",
            [&] { spit(work() / "backup", big), fs::rename(work() / "backup", f); }, 0, big_want,
            "", "other/f", std::nullopt,
            [&] {
                fs::create_directories(work() / "other"), fs::remove(work() / "other" / "f");
                fs::create_hard_link(f, work() / "other" / "f");
            }),
        // Its record forged on a copy of it to name its copy elsewhere: the copy stays.
        beside_row(
            "killed after the cut, its record forged on another file",
            [&] {
                const fs::path x = fs::canonical(f).parent_path() / "x";
                ASSERT_TRUE(shell("cp -a " + fs::canonical(f).string() + " " + x.string()) == 0 &&
                            forge(x, [&](lintrim::Record& rec) {
                                rec.copy = "/nonexistent/" + copy().filename().string();
                            }));
                EXPECT_EQ(run({x.string()}).status, 0);
                fs::remove(x);
            },
            0, big_want, "finished an"),
        beside_row("killed after the cut, its directory renamed",
                   move_dir(work() / "renamed", rename), 0, big_want, "finished an"),
        beside_row(
            "killed after the cut, its directory renamed, then moved aside and replaced",
            [&] {
                move_dir(work() / "renamed2", rename)();
                fs::rename(work() / "renamed2" / "f", work() / "renamed2" / "f.old");
                spit(work() / "renamed2" / "f", "new\r\n");
            },
            2, "", "put in its place", "renamed2/f.old"),
        beside_row(
            "killed after the cut, its directory renamed, a file put where its copy was",
            [&] {
                const fs::path was = fs::read_symlink(work() / ".lintrim.f");
                move_dir(work() / "renamed3", rename)();
                spit(was, "");
            },
            0, big_want, "finished an"),
        beside_row("killed after the cut, its directory copied, the first removed",
                   move_dir(work() / "copied"), 2, "", "put in its place"),
        beside_row("killed after the cut, its directory copied with the record, the first removed",
                   move_dir(root_ / "attrs", copy_records), 0, big_want, "finished an"),
        beside_row("killed after the cut, its directory moved where records are not kept",
                   move_dir(ram), 2, "", "keeps no extended attributes", {}, !ram_mounted),
    };
    // Each kind of refusal's way out, followed from its message: "finish", "as
    // it stands", or rerun "as nobody", the user it names; and the file then
    // ("" for the file as it stood, converted).
    const std::map<std::string, std::pair<std::string, std::string>> ways = {
        {"killed after the cut, nothing written, then appended", {"finish", big_want + "c\n"}},
        {"copy gone", {"as it stands", ""}},
        {"copy another user's", {"as nobody", big_want}},
        {"edited since, same size", {"as it stands", ""}},
        {"killed before the cut, then shortened", {"as it stands", ""}},
        {"killed after the cut, then replaced", {"as it stands", ""}},
        {"journal: killed as it writes, then replaced", {"as it stands", ""}},
        {"killed after the cut, then replaced, its copy beside it", {"finish", big_want}},
        {"killed after the cut, its directory copied, the first removed", {"finish", big_want}},
        {"killed after the cut, its directory renamed, then moved aside and replaced",
         {"as it stands", ""}},
        {"killed after the cut, then moved aside and replaced", {"as it stands", ""}},
        {"killed after the cut, moved aside and replaced, then the one moved aside finished",
         {"finish", big_want}},
        // Finishing cuts off what is the old end, as the message says.
        {"finished, record left, then the bytes the cut took appended", {"finish", want}}};
    for (const After& a : afters) {
        SCOPED_TRACE(a.what);
        if ((a.attacker && geteuid() != 0) || (a.killed_tmpdir && a.killed_tmpdir->empty()))
            continue;
        const auto prepare = [&] {
            a.before();
            if (a.bits == After::root) make_root_program(f);
            if (a.bits == After::owner) {
                ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
                ASSERT_EQ(chmod(f.c_str(), 04755), 0);
            }
        };
        Launch how{.tmpdir = a.killed_tmpdir, .unprivileged = a.bits == After::owner};
        EXPECT_EQ(finish(held("f", a.content, a.kill_at, "signal=KILL", 0, how, prepare)).status,
                  128 + SIGKILL);
        a.then();
        const std::string left = slurp(f);
        r = run({"f"}, {.tmpdir = a.tmpdir, .unprivileged = how.unprivileged});
        EXPECT_EQ(r.status, a.status) << r.err;
        EXPECT_TRUE(slurp(f) == (a.file.empty() ? left : a.file)); // no diff of large files
        EXPECT_NE(r.err.find(a.says), std::string::npos) << r.err;
        if (a.status == 2) {
            EXPECT_TRUE(
                one_report(r.err) &&
                (!a.file.empty() || r.err.find("may be half converted") != std::string::npos))
                << r.err;
        }
        // Nothing reached the terminal but lines, no set-ID bit came, and
        // the FIFO's writer still waits.
        EXPECT_FALSE(std::regex_search(r.err, std::regex("[\x01-\x09\x0b-\x1f\x7f]"))) << r.err;
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::set_uid,
                  a.bits >= After::owner ? fs::perms::set_uid : fs::perms::none);
        EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0);
        const auto way = ways.find(a.what);
        if (way != ways.end()) {
            const auto& [how_out, then_file] = way->second;
            EXPECT_EQ(how_out == "as nobody" ? run({"f"}, {.unprivileged = true}).status
                                             : follow(r.err, how_out),
                      0)
                << r.err;
            EXPECT_TRUE(slurp(f) ==
                        (then_file.empty() ? lintrim::testing::model(left) : then_file));
        }
        if (!a.also.empty()) {
            EXPECT_EQ(run({a.also}).status, 0);
            EXPECT_TRUE(slurp(work() / a.also) == big_want);
            fs::remove(work() / a.also);
        }
        EXPECT_TRUE((a.status != 0 && way == ways.end()) || copies().empty());
        clear_leftovers(f);
    }
    if (!shm.empty()) fs::remove_all(shm);
    if (ram_mounted) shell("umount " + ram.string());
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(locked);
}

} // namespace
