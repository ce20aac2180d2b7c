// qelz as a person uses it: files in and out, the system tools on the other
// side, streaming through pipes, failures that leave nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_util.h"

// POSIX leaves this declaration to the program. run_piped passes it to posix_spawn so that the
// child inherits the environment of the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qeltest::Bytes;

// Fixture that gives each test a scratch directory of its own and deletes it afterwards, so a test
// may leave files of any name behind. Files are named relative to that directory through path(),
// and commands go through the shell so that redirections work.
class Qelz : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test processes apart, and the test name keeps the tests
        // of one process apart.
        dir_ = fs::temp_directory_path() / ("qelz_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& n) const { return (dir_ / n).string(); }
    void put(const std::string& n, const Bytes& b) const {
        std::ofstream f(path(n), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Returns the shell's exit status, or 128 when the shell did not exit normally, so such an end
    // is not mistaken for success.
    static int sh(const std::string& cmd) {
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    }
    static bool have(const char* tool) { return sh(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }
    std::string q() const { return std::string(QELZ_PATH); }
    fs::path dir_;
};

struct Tool {
    const char* format;
    const char* suffix;
    const char* tool;
    const char* decompress;  // tool reading our file to stdout
    const char* compress;    // tool writing a file from stdin
};
// Format and tool are separate columns because they can differ: -F takes lzo while the program on
// the other side is called lzop.
const Tool kTools[] = {
    {"gzip", ".gz", "gzip", "gzip -d -c", "gzip -6 -c"},
    {"bzip2", ".bz2", "bzip2", "bzip2 -d -c", "bzip2 -9 -c"},
    {"lz4", ".lz4", "lz4", "lz4 -d -c", "lz4 -c"},
    {"lzo", ".lzo", "lzop", "lzop -d -c", "lzop -c"},
};

TEST_F(Qelz, FilesRoundTripThroughTheSystemTools) {
    // Text gives long repeats and the test's own executable gives machine code. Together they come
    // to at most 1500000 + 1048576 bytes; a smaller executable is taken whole.
    Bytes data = qeltest::generate(qeltest::Gen::text, 1500000, 3);
    const Bytes bin = qeltest::read_file("/proc/self/exe");
    data.insert(data.end(), bin.begin(), bin.begin() + std::min<std::size_t>(bin.size(), 1u << 20));
    for (const Tool& t : kTools) {
        // A format whose system tool is not installed is passed over without failing the test.
        if (!have(t.tool)) continue;
        SCOPED_TRACE(t.format);
        put("a", data);
        ASSERT_EQ(sh(q() + " -q -F " + t.format + " " + path("a")), 0);
        EXPECT_FALSE(fs::exists(path("a")));  // replaced by its compressed file, as gzip does
        ASSERT_TRUE(fs::exists(path(std::string("a") + t.suffix)));
        ASSERT_EQ(sh(std::string(t.decompress) + " " + path(std::string("a") + t.suffix) + " > " + path("back")), 0);
        EXPECT_EQ(qeltest::read_file(path("back")), data);
        // The tool's own file, read by us, named by its suffix.
        ASSERT_EQ(sh(std::string(t.compress) + " < " + path("back") + " > " + path(std::string("b") + t.suffix)), 0);
        ASSERT_EQ(sh(q() + " -q -d " + path(std::string("b") + t.suffix)), 0);
        EXPECT_EQ(qeltest::read_file(path("b")), data);
        // Clears this round's results, since the next format writes its output to b again.
        fs::remove(path(std::string("a") + t.suffix));
        fs::remove(path("b"));
    }
}

TEST_F(Qelz, EveryFormatAndLevelRoundTripsThroughPipes) {
    const Bytes data = qeltest::generate(qeltest::Gen::runs, 400000, 4);
    put("in", data);
    const char* cases[] = {"-F gzip -1", "-F gzip --level 29", "-F gzip --fastest", "-F zlib -9", "-F deflate -3",
                           "-F bzip2 -1", "-F lz4 -1",  "-F lz4 -9", "-F lz4 --lz4-linked --lz4-block 4",
                           "-F lzo -1", "-F lzo -9 --lzo-crc32"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        ASSERT_EQ(sh(q() + " -c " + c + " < " + path("in") + " > " + path("z")), 0);
        // Raw deflate has no header to recognise it by, so the decoder must be told the format.
        // The other cases are decoded without -F and so also check that the format is detected.
        const std::string fmt = std::string(c).find("deflate") != std::string::npos ? " -F deflate" : "";
        ASSERT_EQ(sh(q() + " -d -c" + fmt + " < " + path("z") + " > " + path("out")), 0);
        EXPECT_EQ(qeltest::read_file(path("out")), data);
        EXPECT_EQ(sh(q() + " -t -q" + fmt + " < " + path("z") + " 2>/dev/null"), 0);
    }
}

TEST_F(Qelz, OutputIsTheSameForEveryThreadCount) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 2500000, 5);
    put("in", data);
    // Each string is pasted directly after -F, so it must begin with the format name; options may
    // follow. At bzip2 level 1 a block holds about 100000 bytes, so this input makes around 25
    // blocks to share among eight threads.
    for (const char* f : {"bzip2 -1", "lz4 --lz4-block 4", "lzo", "gzip"}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(sh(q() + " -c -T 1 -F " + f + " < " + path("in") + " > " + path("one")), 0);
        ASSERT_EQ(sh(q() + " -c -T 8 -F " + f + " < " + path("in") + " > " + path("eight")), 0);
        EXPECT_EQ(qeltest::read_file(path("one")), qeltest::read_file(path("eight")));
    }
}

// Uses no system tool, so all four formats are tested on any machine.
TEST_F(Qelz, CorruptAndTruncatedInputFailsAndLeavesNoOutput) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 300000, 6);
    for (const Tool& t : kTools) {
        SCOPED_TRACE(t.format);
        put("x", data);
        ASSERT_EQ(sh(q() + " -q -k -F " + t.format + " " + path("x")), 0);
        const std::string z = path(std::string("x") + t.suffix);
        Bytes packed = qeltest::read_file(z);
        fs::remove(path("x"));
        put(std::string("cut") + t.suffix, Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2)));
        EXPECT_NE(sh(q() + " -q -d " + path(std::string("cut") + t.suffix) + " 2>/dev/null"), 0);
        EXPECT_FALSE(fs::exists(path("cut")));
        EXPECT_TRUE(fs::exists(path(std::string("cut") + t.suffix)));  // the input stays
        Bytes bad = packed;
        // XOR with a non-zero constant changes each of the 64 bytes, so the damage is certain. The
        // indexes stay inside the file as long as it holds at least 95 bytes.
        for (std::size_t i = packed.size() / 3; i < packed.size() / 3 + 64; ++i) bad[i] ^= 0x5A;
        put(std::string("bad") + t.suffix, bad);
        EXPECT_NE(sh(q() + " -q -d " + path(std::string("bad") + t.suffix) + " 2>/dev/null"), 0);
        EXPECT_FALSE(fs::exists(path("bad")));
        // Scans the whole directory, so a temporary file left by the compression or by either
        // failed run is found.
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().find(".qelz-"), std::string::npos) << e.path();
    }
    // Refuses to clobber an existing output without -f.
    put("y", data);
    put("y.gz", {1, 2, 3});
    EXPECT_NE(sh(q() + " -q y 2>/dev/null"), 0);
    EXPECT_EQ(qeltest::read_file(path("y.gz")), (Bytes{1, 2, 3}));
}

// Runs qelz with stdin fed by `feed` and stdout copied to out_fd (or
// dropped), returning the peak resident size of the qelz process in KiB. The
// test process keeps its own memory small: a spawned child's peak counts
// the parent's pages it started from.
long run_piped(const std::string& exe, std::vector<std::string> args, const std::function<void(int)>& feed,
               int out_fd, int* status) {
    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe(in_pipe), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // The actions run in the order they were added, so the duplicates on 0 and 1 exist before the
    // originals are closed. If the child kept a copy of in_pipe[1], its standard input would never
    // reach end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    // The parent then drops its copies of the child's two ends. With out_pipe[1] still open here,
    // the read loop below would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Feeding needs its own thread: a pipe holds only a limited amount, so one thread doing both
    // could block on a full input pipe while the child blocks on a full output pipe. Closing the
    // write end tells the child that the input is complete.
    std::thread writer([&] {
        feed(in_pipe[1]);
        ::close(in_pipe[1]);
    });
    std::vector<std::uint8_t> buf(1 << 16);
    ssize_t r;
    while ((r = ::read(out_pipe[0], buf.data(), buf.size())) > 0)
        if (out_fd >= 0 && ::write(out_fd, buf.data(), static_cast<std::size_t>(r)) != r) break;
    ::close(out_pipe[0]);
    writer.join();
    // wait4 reports the usage of this one child, whereas getrusage for children would give the
    // largest peak among those already waited for. On Linux ru_maxrss is in KiB.
    struct rusage ru{};
    int st = 0;
    ::wait4(pid, &st, 0, &ru);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return ru.ru_maxrss;
}

TEST_F(Qelz, StreamingHugeInputKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory figures are not meaningful under the address sanitizer";
#endif
    // Only this 1 MiB pattern is held in memory; it is sent 300 times to make 300 MiB. The limit
    // of 64 * 1024 KiB is 64 MiB, so a process that buffered the whole stream would exceed it.
    const Bytes pattern = qeltest::generate(qeltest::Gen::text, 1 << 20, 9);
    const std::size_t total = 300u << 20;
    auto feed = [&](int fd) {
        for (std::size_t sent = 0; sent < total; sent += pattern.size()) {
            const std::uint8_t* p = pattern.data();
            std::size_t n = pattern.size();
            while (n > 0) {
                const ssize_t w = ::write(fd, p, n);
                // A pipe may accept only part of the data, so the loop advances by what was
                // written and gives up on an error.
                if (w <= 0) return;
                p += w;
                n -= static_cast<std::size_t>(w);
            }
        }
    };
    int status = 0;
    const std::string packed = path("stream.gz");
    const int out = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The thread count is fixed so that the figure does not depend on the number of cores.
    const long rss_c = run_piped(q(), {"-c", "-1", "-T", "2"}, feed, out, &status);
    ::close(out);
    ASSERT_EQ(status, 0);
    EXPECT_LT(rss_c, 64 * 1024) << "compression peak RSS KiB";
    const long rss_d = run_piped(
        q(), {"-d", "-c"},
        [&](int fd) {
            // Reads the packed file in 64 KiB steps, so that the parent stays small in this
            // direction too.
            const int in = ::open(packed.c_str(), O_RDONLY);
            std::vector<std::uint8_t> buf(1 << 16);
            ssize_t r;
            while ((r = ::read(in, buf.data(), buf.size())) > 0)
                if (::write(fd, buf.data(), static_cast<std::size_t>(r)) != r) break;
            ::close(in);
        },
        -1, &status);
    ASSERT_EQ(status, 0);
    EXPECT_LT(rss_d, 64 * 1024) << "decompression peak RSS KiB";
}

}  // namespace
