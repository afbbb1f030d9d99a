// The built program, run as a user would run it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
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

namespace fs = std::filesystem;

namespace {

const std::string banner = "---------------------------------------------------\n"
                           "lintrim.com  14-Apr-12  Written for Mac OS X 10.6.8\n"
                           "Rewrites a file in place: every line ends in one LF\n"
                           "Maintained by the lintrim authors - see lintrim(1).\n"
                           "---------------------------------------------------\n";
const std::string usage = "usage - lintrim <filespec>\n";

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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s(in ? fs::file_size(p) : 0, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

void spit(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// How to start the program.
struct Launch {
    std::optional<std::string> tmpdir{}; // TMPDIR: the fixture's by default, "" unsets it
    std::string stdout_path{};           // empty: a file of the fixture's
    bool unprivileged = false;           // as nobody when the tests run as root
    rlim_t fsize_limit = RLIM_INFINITY;
    const char* binary = LINTRIM_BINARY;
    std::string fail_copyback_at{}; // for the faulty build: the byte to fail at
    bool close_stderr = false;
};

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Cli : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "lintrim-test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fs::create_directory(work());
        fs::create_directory(tmp());
        // Open to the unprivileged user that some cases run as.
        fs::permissions(root_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(work(), fs::perms::all);
        fs::permissions(tmp(), fs::perms::all);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(tmp(), fs::perms::all, ec);
        fs::remove_all(root_, ec);
    }

    fs::path work() const { return root_ / "work"; }
    fs::path tmp() const { return root_ / "tmp"; }

    std::vector<std::string> tmp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp()))
            names.push_back(e.path().filename());
        return names;
    }

    // Starts the program in work() with the given arguments; returns its pid.
    pid_t start(const std::vector<std::string>& args, const Launch& s = {}, int id = 0) {
        std::string out =
            s.stdout_path.empty() ? (root_ / ("out" + std::to_string(id))).string() : s.stdout_path;
        std::string err = (root_ / ("err" + std::to_string(id))).string();
        std::vector<std::string> words = emulator();
        words.emplace_back(s.binary);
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
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        if (s.close_stderr) close(2);
        if (s.tmpdir && s.tmpdir->empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir.c_str(), 1);
        if (!s.fail_copyback_at.empty())
            setenv("LINTRIM_FAIL_COPYBACK_AT", s.fail_copyback_at.c_str(), 1);
        rlimit lim{s.fsize_limit, s.fsize_limit};
        if (s.fsize_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        if (s.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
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

    fs::path root_;
};

// One line, "lintrim: " first.
bool one_report(const std::string& err) {
    return err.rfind("lintrim: ", 0) == 0 && err.find('\n') == err.size() - 1;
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
        EXPECT_TRUE(tmp_entries().empty());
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
        {std::string("nul\0\r\n", 6), std::string("nul\0\n", 5)},
        // The first change lies past the first block.
        {lf_lines + "tail\r\n", lf_lines + "tail\n"},
        {lf_lines + "tail\r", lf_lines + "tail\n"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(in.substr(in.size() > 40 ? in.size() - 40 : 0)));
        fs::path f = work() / "notes.txt";
        fs::remove(f);
        spit(f, in);
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::create_hard_link(f, work() / "link");
        struct stat before {
        }, after{};
        stat(f.c_str(), &before);
        Result r = run({"notes.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(f), want);
        EXPECT_EQ(slurp(work() / "link"), want);
        stat(f.c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(tmp_entries().empty());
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
        EXPECT_TRUE(tmp_entries().empty());
        fs::remove(f);
    }
}

TEST_F(Cli, EveryFailureIsReportedAndChangesNothing) {
    const std::string content(100000, 'x');
    const std::string crlf = content + "\r\n";
    spit(work() / "file", crlf);
    fs::permissions(work() / "file", fs::perms::all & ~fs::perms::owner_exec &
                                         ~fs::perms::group_exec & ~fs::perms::others_exec);
    spit(work() / "readonly", crlf);
    fs::permissions(work() / "readonly", fs::perms::owner_read | fs::perms::others_read);
    spit(work() / "secret", crlf);
    fs::permissions(work() / "secret", fs::perms::owner_write | fs::perms::others_write);
    fs::create_directory(work() / "dir");
    mkfifo((work() / "fifo").c_str(), 0666);
    fs::create_directory(root_ / "sealed");
    fs::permissions(root_ / "sealed", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // A file system that fills up: a small tmpfs where the tests may mount
    // one (as root); elsewhere the file-size limit stands in for it.
    fs::path full = root_ / "full";
    fs::create_directory(full);
#if defined(__linux__)
    bool mounted = mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
#else
    bool mounted = false;
    errno = ENOSYS;
#endif
    if (!mounted)
        std::fprintf(stderr, "cannot mount a small tmpfs here (%s): skipping the full-disk case\n",
                     std::strerror(errno));

    struct Failure {
        const char* what;
        std::string arg;
        Launch setup;
        const char* reason;
        std::string names; // the path the report must name
    };
    const Failure failures[] = {
        {"missing input", "absent", {}, "No such file or directory", "absent"},
        {"directory", "dir", {}, "Is a directory", "dir"},
        {"FIFO", "fifo", {}, "not a regular file", "fifo"},
        {"input not writable", "readonly", {.unprivileged = true}, "Permission denied", "readonly"},
        {"input not readable", "secret", {.unprivileged = true}, "Permission denied", "secret"},
        {"TMPDIR missing", "file", {.tmpdir = (root_ / "none").string()}, "No such file", "none/"},
        {"TMPDIR not writable",
         "file",
         {.tmpdir = (root_ / "sealed").string(), .unprivileged = true},
         "Permission denied",
         "sealed/lintrim."},
        {"temporary file too large", "file", {.fsize_limit = 4096}, "File too large", "/lintrim."},
        {"TMPDIR full", "file", {.tmpdir = full.string()}, "No space left on device", "full/"},
        {"standard output full",
         "file",
         {.stdout_path = "/dev/full"},
         "No space left",
         "standard output"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        fs::path used = f.setup.tmpdir.value_or(tmp().string());
        if (used == full && !mounted) continue;
        if (f.setup.stdout_path == "/dev/full" && !fs::exists("/dev/full")) continue;
        std::string before =
            fs::is_regular_file(work() / f.arg) && f.arg != "secret" ? slurp(work() / f.arg) : "";
        Result r = run({f.arg}, f.setup);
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
    }
#if defined(__linux__)
    if (mounted) umount2(full.c_str(), MNT_DETACH);
#endif
    EXPECT_EQ(slurp(work() / "secret"), crlf);
}

TEST_F(Cli, AReportWithStandardErrorClosedNeverLandsInTheFile) {
    spit(work() / "f", "precious\r\n");
    Result r = run({"f"}, {.tmpdir = (root_ / "none").string(), .close_stderr = true});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(work() / "f"), "precious\r\n");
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
    EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(Cli, AFailedRewriteKeepsTheWholeConvertedCopy) {
    std::string in = "first\r\n";
    for (int i = 0; i < 30000; ++i)
        in += "line " + std::to_string(i) + "\r\n";
    std::string want = in;
    std::erase(want, '\r');
    for (std::size_t at : {std::size_t{0}, std::size_t{4096}, want.size() - 6}) {
        SCOPED_TRACE(at);
        spit(work() / "f", in);
        Result r = run({"f"}, {.binary = LINTRIM_FAULTY, .fail_copyback_at = std::to_string(at)});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_report(r.err)) << r.err;
        std::vector<std::string> kept = tmp_entries();
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_NE(r.err.find((tmp() / kept[0]).string()), std::string::npos) << r.err;
        EXPECT_EQ(slurp(tmp() / kept[0]), want);
        fs::remove(tmp() / kept[0]);
    }
    // Without a fault the same build converts the file.
    spit(work() / "f", in);
    EXPECT_EQ(run({"f"}, {.binary = LINTRIM_FAULTY}).status, 0);
    EXPECT_EQ(slurp(work() / "f"), want);
}

TEST_F(Cli, AnInterruptLeavesTheOldOrTheNewFileNeverAMix) {
    // On tmpfs where there is one, so that a large file is quick to make.
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : root_;
    std::string templ = (dir / "lintrim-interrupt.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    fs::path big = fs::path(templ) / "big";
    std::string in;
    in.reserve(200 << 20);
    while (in.size() < (200 << 20))
        in += "an ordinary line of text, ended the DOS way\r\n";
    std::string want = in;
    std::erase(want, '\r');
    int interrupted = 0;
    for (int delay_ms : {0, 5, 20, 50, 100, 200, 250, 300, 350, 400, 800}) {
        SCOPED_TRACE(delay_ms);
        spit(big, in);
        pid_t pid = start({big.string()});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, SIGTERM);
        Result r = finish(pid);
        EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status << r.err;
        std::string now = slurp(big);
        EXPECT_TRUE(now == in || now == want) << "a mix of " << now.size() << " bytes";
        interrupted += now == in;
        EXPECT_TRUE(tmp_entries().empty());
    }
    fs::remove_all(templ);
    EXPECT_GT(interrupted, 0) << "no run was stopped before its rewrite";
}

} // namespace
