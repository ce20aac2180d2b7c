// qelz: compress and decompress gzip, zlib, raw Deflate, bzip2, LZ4 frame
// and lzop files with libqeldc, in the manner of the usual tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codecs.h"
#include "qeldc.h"

#if QELZ_WITH_BENCH
#include "bench.h"
#endif

namespace {

using qelz::Format;

// What the command line asked for. run_file copies it for each file, so values taken from one file
// do not leak into the next.
struct Args {
    bool decompress = false, to_stdout = false, keep = false, force = false, test = false, verbose = false,
         quiet = false, format_given = false;
    qelz::Settings settings;
    std::vector<std::string> files;
};

// The ranges in this text are not tied to the checks, which sit in parse_args and make_compressor;
// a change there has to be repeated here.
void usage(FILE* f) {
    std::fprintf(f,
        "usage: qelz [options] [FILE...]        compress or decompress FILEs (or stdin to stdout)\n"
        "       qelz bench [--csv F] [--svg F] [--family NAME] [--seconds S] [FILE...]\n"
        "       qelz version\n"
        "\n"
        "  -d, --decompress    decompress (the format is read from the data)\n"
        "  -t, --test          test the integrity of compressed files\n"
        "  -c, --stdout        write to standard output, keep the input files\n"
        "  -k, --keep          keep the input files\n"
        "  -f, --force         overwrite existing output files; compress to a terminal\n"
        "  -v, --verbose       print a summary line per file\n"
        "  -q, --quiet         print no warnings\n"
        "  -F, --format FMT    gzip (default), zlib, deflate, bzip2, lz4, lzo; a file's suffix\n"
        "                      picks the format for decompression when given\n"
        "  -1 .. -9            level: Deflate 1-9, bzip2 block size 1-9 x 100 kB,\n"
        "                      lz4 1-2 fast and 3-9 high compression, lzo 1 fast, 2-9 default\n"
        "  --level N           the format's full range: Deflate 0-29, lz4 1-12, bzip2 1-9, lzo 1-9\n"
        "  --fastest           Deflate: the one-pass fastest coder\n"
        "  -T, --threads N     threads for gzip/zlib/deflate, bzip2, lz4 (independent blocks) and lzo\n"
        "                      (default: all cores; the output is the same for every N)\n"
        "  --lz4-linked        lz4: linked blocks (better ratio, one thread)\n"
        "  --lz4-block N       lz4: block size 4 (64 KiB) .. 7 (4 MiB, default)\n"
        "  --lz4-accel N       lz4: acceleration of the fast coder\n"
        "  --lz4-block-checksum, --no-content-checksum\n"
        "  --lzo-crc32         lzo: CRC-32 instead of Adler-32 checksums\n");
}

bool parse_int(const char* s, int lo, int hi, int* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // An empty string leaves end at s, "12x" leaves it at the x, and a number too large for long
    // sets errno, which is why errno is cleared first. *out is written only on success, so a
    // rejected value leaves the setting alone.
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Returns -1 when the program should go on, or otherwise the exit status: 0 after the help text, 2
// for a bad command line. Options apply to all files wherever they stand, since no file is handled
// before parsing ends.
int parse_args(int argc, char** argv, Args* a) {
    a->settings.threads = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown.
    if (a->settings.threads < 1) a->settings.threads = 1;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        // Takes the next argument as the option's value and moves i past it, so that the outer
        // loop does not read it again as a file or an option.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qelz: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        // A single "-" is shorter than two characters and so counts as a file, which run_file
        // reads as standard input. After "--" a name may begin with a dash.
        if (options_done || s.size() < 2 || s[0] != '-') {
            a->files.push_back(s);
            continue;
        }
        if (s == "--") { options_done = true; continue; }
        if (s == "-h" || s == "--help") { usage(stdout); return 0; }
        if (s == "--decompress" || s == "--uncompress") { a->decompress = true; continue; }
        if (s == "--stdout" || s == "--to-stdout") { a->to_stdout = true; continue; }
        if (s == "--keep") { a->keep = true; continue; }
        if (s == "--force") { a->force = true; continue; }
        if (s == "--test") { a->test = a->decompress = true; continue; }
        if (s == "--verbose") { a->verbose = true; continue; }
        if (s == "--quiet") { a->quiet = true; continue; }
        if (s == "--fastest") { a->settings.fastest = true; continue; }
        if (s == "--lz4-linked") { a->settings.lz4_linked = true; continue; }
        if (s == "--lz4-block-checksum") { a->settings.lz4_block_checksum = true; continue; }
        if (s == "--no-content-checksum") { a->settings.lz4_content_checksum = false; continue; }
        if (s == "--lzo-crc32") { a->settings.lzo_crc32 = true; continue; }
        if (s == "-F" || s == "--format") {
            const char* v = value("--format");
            if (!v || !qelz::parse_format(v, &a->settings.format)) {
                std::fprintf(stderr, "qelz: unknown format '%s'\n", v ? v : "");
                return 2;
            }
            a->format_given = true;
            continue;
        }
        if (s == "--level") {
            const char* v = value("--level");
            // The word is tested before the number, which parse_int would reject.
            if (v && std::strcmp(v, "fastest") == 0) { a->settings.fastest = true; continue; }
            if (!v || !parse_int(v, 0, 29, &a->settings.level)) {
                std::fprintf(stderr, "qelz: bad level '%s'\n", v ? v : "");
                return 2;
            }
            continue;
        }
        if (s == "-T" || s == "--threads") {
            const char* v = value("--threads");
            if (!v || !parse_int(v, 1, 1024, &a->settings.threads)) {
                std::fprintf(stderr, "qelz: bad thread count '%s'\n", v ? v : "");
                return 2;
            }
            continue;
        }
        if (s == "--lz4-block" || s == "--lz4-accel") {
            const char* v = value(s.c_str());
            int* dst = s == "--lz4-block" ? &a->settings.lz4_block_id : &a->settings.lz4_acceleration;
            // The destination and both bounds depend on which of the two options was given: 4 to 7
            // for the block size, 1 to 65537 for the acceleration.
            if (!v || !parse_int(v, s == "--lz4-block" ? 4 : 1, s == "--lz4-block" ? 7 : 65537, dst)) {
                std::fprintf(stderr, "qelz: bad value for %s\n", s.c_str());
                return 2;
            }
            continue;
        }
        if (s[1] == '-') {
            std::fprintf(stderr, "qelz: unknown option '%s'\n", s.c_str());
            return 2;
        }
        // Bundled short options such as -dkc or -9v.
        for (std::size_t k = 1; k < s.size(); ++k) {
            const char c = s[k];
            // Each digit replaces the level, so -19 ends as level 9; two-digit levels need
            // --level.
            if (c >= '0' && c <= '9') { a->settings.level = c - '0'; continue; }
            switch (c) {
                case 'd': a->decompress = true; break;
                case 'z': a->decompress = false; break;
                case 'c': a->to_stdout = true; break;
                case 'k': a->keep = true; break;
                case 'f': a->force = true; break;
                case 't': a->test = a->decompress = true; break;
                case 'v': a->verbose = true; break;
                case 'q': a->quiet = true; break;
                case 'T':
                case 'F': {
                    // The value may follow in the same argument or be the next one: -dT4 and -dT 4
                    // both give four threads.
                    std::string rest = s.substr(k + 1);
                    const char* v = rest.empty() ? value(c == 'T' ? "-T" : "-F") : nullptr;
                    const std::string val = rest.empty() ? (v ? v : "") : rest;
                    if (c == 'T' ? !parse_int(val.c_str(), 1, 1024, &a->settings.threads)
                                 : !qelz::parse_format(val, &a->settings.format)) {
                        std::fprintf(stderr, "qelz: bad value for -%c\n", c);
                        return 2;
                    }
                    if (c == 'F') a->format_given = true;
                    // The rest of the argument was the value, so the loop over its letters must
                    // end here.
                    k = s.size();
                    break;
                }
                default:
                    std::fprintf(stderr, "qelz: unknown option '-%c'\n", c);
                    return 2;
            }
        }
    }
    return -1;
}

// Writes everything or reports why not.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // write may accept only part of the data, for instance on a pipe, so the loop goes on from
        // where it stopped. A call interrupted by a signal is repeated.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A status line on standard error for one file. It is enabled only when that stream is a terminal,
// so logs and pipes get no control characters. The destructor erases it, so whatever run_file
// prints after process returns starts on an empty line.
class Progress {
public:
    Progress(const std::string& name, std::uint64_t total, bool enabled)
        : name_(name), total_(total), enabled_(enabled && isatty(2)), start_(clock::now()) {}
    ~Progress() { clear(); }
    void update(std::uint64_t done) {
        if (!enabled_) return;
        const auto now = clock::now();
        // Nothing is shown during the first second, so short jobs stay quiet; after that the line
        // is redrawn at most five times a second.
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        if (total_ > 0) {
            const int pct = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_));
            // The bar has 30 places: at 25 percent, 25 * 30 / 100 gives 7 signs and 23 spaces.
            const int bar = pct * 30 / 100;
            std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %.1f MB/s ", name_.c_str(), bar,
                         "==============================", 30 - bar, "", pct, static_cast<double>(done) / 1e6 / secs);
        } else {
            std::fprintf(stderr, "\r%s %.1f MB %.1f MB/s ", name_.c_str(), static_cast<double>(done) / 1e6,
                         static_cast<double>(done) / 1e6 / secs);
        }
        shown_ = true;
    }
    void clear() {
        // Goes back to the start of the line and erases it with a terminal control sequence, but
        // only if something was drawn.
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    using clock = std::chrono::steady_clock;
    std::string name_;
    std::uint64_t total_;
    bool enabled_, shown_ = false;
    clock::time_point start_, last_{};
};

struct Job {
    std::string in_name;   // "-" for stdin
    std::string out_name;  // "-" for stdout, "" for none (test)
};

// Streams one input to one output; false with *error on failure.
bool process(const Args& a, int in_fd, int out_fd, const std::string& display, std::uint64_t in_size,
             std::uint64_t* in_total, std::uint64_t* out_total, std::string* error, std::string* warning) {
    std::vector<std::uint8_t> buf(1u << 20);
    bool write_failed = false;
    // A sink returns nothing, so a failed write is kept in a flag that the loops below check after
    // each chunk. Once it is set, further output is counted but not written. With out_fd at -1, as
    // in a test, output is only counted.
    const qelz::Sink sink = [&](const std::uint8_t* p, std::size_t n) {
        *out_total += n;
        if (out_fd >= 0 && !write_failed && !write_all(out_fd, p, n)) write_failed = true;
    };
    Progress progress(display, in_size, !a.quiet);
    auto read_some = [&](std::size_t* n) {
        while (true) {
            const ssize_t r = ::read(in_fd, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            *n = static_cast<std::size_t>(r);
            return true;
        }
    };
    std::size_t n = 0;
    // The first chunk is read before the decoder is made, because format detection looks at its
    // leading bytes. The same chunk then goes to the decoder as the start of the stream.
    if (!read_some(&n)) {
        *error = std::string("read error: ") + std::strerror(errno);
        return false;
    }
    if (a.decompress) {
        Format f = a.settings.format;
        // Without -F the data decides the format, whatever the file's suffix says. Raw Deflate has
        // no signature and has to be named with -F.
        if (!a.format_given && !qelz::format_from_magic(buf.data(), n, &f)) {
            *error = n == 0 ? "unexpected end of input" : "not in a known compressed format";
            return false;
        }
        auto d = qelz::make_decompressor(f, a.settings.threads);
        while (n > 0) {
            *in_total += n;
            if (!d->feed(buf.data(), n, sink)) {
                *error = d->error();
                return false;
            }
            if (write_failed) break;
            progress.update(*in_total);
            if (!read_some(&n)) {
                *error = std::string("read error: ") + std::strerror(errno);
                return false;
            }
        }
        // finish is what notices a truncated stream, so it runs even when the last feed succeeded.
        // After a failed write it is skipped, so the write error is the one reported.
        if (!write_failed && !d->finish(sink)) {
            *error = d->error();
            return false;
        }
        *warning = d->warning();
    } else {
        // Bad settings show up here, with the reason already placed in *error. By then run_file
        // may have made its temporary file, which it removes on failure.
        auto c = qelz::make_compressor(a.settings, error);
        if (!c) return false;
        while (n > 0) {
            *in_total += n;
            c->write(buf.data(), n, sink);
            if (write_failed) break;
            progress.update(*in_total);
            if (!read_some(&n)) {
                *error = std::string("read error: ") + std::strerror(errno);
                return false;
            }
        }
        // Blocks still waiting in the compressor and the trailer come out here, so a write can
        // fail in this call too; the flag is tested again below.
        if (!write_failed) c->finish(sink);
    }
    if (write_failed) {
        *error = std::string("write error: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int run_file(const Args& a, const std::string& name) {
    const bool from_stdin = name == "-";
    std::string out_name;
    // A copy for this file, as the stored name, time and mode are filled in below.
    Args local = a;
    struct stat st{};
    int in_fd = 0;
    if (!from_stdin) {
        if (::stat(name.c_str(), &st) != 0) {
            std::fprintf(stderr, "qelz: %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        // Directories, devices and pipes are refused, because a successful run may delete its
        // input.
        if (!S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "qelz: %s: not a regular file -- ignored\n", name.c_str());
            return 1;
        }
    }
    // Standard input has no name to derive an output name from, so its result goes to standard
    // output.
    const bool to_stdout = a.to_stdout || from_stdin;
    if (!from_stdin && !a.test) {
        Format f;
        std::size_t suffix = 0;
        if (a.decompress) {
            // The suffix serves only to name the output. When writing to standard output no name
            // is needed, and an unknown suffix is accepted.
            if (qelz::format_from_suffix(name, &f, &suffix)) {
                out_name = name.substr(0, name.size() - suffix);
                // The short archive suffixes stand for two: cutting .tgz from "a.tgz" leaves "a",
                // and the result becomes "a.tar".
                if (name.compare(name.size() - suffix, suffix, ".tgz") == 0 || name.compare(name.size() - suffix, suffix, ".tbz2") == 0)
                    out_name += ".tar";
            } else if (!to_stdout) {
                std::fprintf(stderr, "qelz: %s: unknown suffix -- ignored\n", name.c_str());
                return 1;
            }
        } else {
            // Avoids packing a file twice by mistake. With -f or standard output the file is
            // compressed anyway.
            if (qelz::format_from_suffix(name, &f, &suffix) && !a.force && !to_stdout) {
                std::fprintf(stderr, "qelz: %s already has a compressed suffix -- unchanged\n", name.c_str());
                return 1;
            }
            out_name = name + qelz::format_suffix(a.settings.format);
            const std::size_t slash = name.rfind('/');
            // Only the part after the last slash is stored, so the directory does not end up in
            // the compressed file.
            local.settings.stored_name = slash == std::string::npos ? name : name.substr(slash + 1);
            local.settings.mtime = static_cast<std::uint64_t>(st.st_mtime);
            // The mask keeps the permission bits and drops the file type, which is then put back
            // as a regular file.
            local.settings.mode = static_cast<std::uint32_t>(st.st_mode & 07777) | 0100000;
        }
    }
    // Tested before any file is opened, so there is nothing to close on this return.
    if (!a.decompress && to_stdout && !a.force && isatty(1)) {
        std::fprintf(stderr, "qelz: compressed data not written to a terminal (use -f to force)\n");
        return 1;
    }
    if (!from_stdin) {
        in_fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) {
            std::fprintf(stderr, "qelz: %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
    }
    int out_fd = -1;
    std::string tmp_name;
    if (a.test) {
        out_fd = -1;
    } else if (to_stdout) {
        out_fd = 1;
    } else {
        struct stat ost{};
        if (::stat(out_name.c_str(), &ost) == 0 && !a.force) {
            std::fprintf(stderr, "qelz: %s already exists (use -f to overwrite)\n", out_name.c_str());
            ::close(in_fd);
            return 1;
        }
        // Written beside the target and renamed only after success, so a
        // failure never leaves a partial or clobbered output.
        tmp_name = out_name + ".qelz-XXXXXX";
        // mkostemp writes the chosen name into its argument, so it gets a writable,
        // zero-terminated copy. The six X characters must stay at the end of the template.
        std::vector<char> tmpl(tmp_name.begin(), tmp_name.end());
        tmpl.push_back('\0');
        out_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (out_fd < 0) {
            std::fprintf(stderr, "qelz: %s: %s\n", out_name.c_str(), std::strerror(errno));
            ::close(in_fd);
            return 1;
        }
        // From here on a non-empty tmp_name means that this call owns an output file, which must
        // be closed and then renamed or removed.
        tmp_name = tmpl.data();
    }
    std::uint64_t in_total = 0, out_total = 0;
    std::string error, warning;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string display = from_stdin ? "stdin" : name;
    // The copy in local is passed, since it carries the stored name, time and mode. A size of 0
    // for standard input makes Progress leave out the percentage and the bar.
    bool ok = process(local, in_fd, out_fd, display, from_stdin ? 0 : static_cast<std::uint64_t>(st.st_size),
                      &in_total, &out_total, &error, &warning);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!from_stdin) ::close(in_fd);
    if (!tmp_name.empty()) {
        if (ok && (::fchmod(out_fd, st.st_mode & 07777) != 0 || ::fsync(out_fd) != 0)) {
            // Keeping the input's mode is a courtesy; a failed sync is not.
            if (errno != EPERM) {
                error = std::string("write error: ") + std::strerror(errno);
                ok = false;
            }
        }
        // Some file systems report a failed write only at close, so the result counts. If an error
        // is already known, it is kept as the more useful message.
        if (::close(out_fd) != 0 && ok) {
            error = std::string("write error: ") + std::strerror(errno);
            ok = false;
        }
        if (ok) {
            // Times are set after the last write, which would otherwise move them again. They are
            // kept in whole seconds, and a failure here does not fail the run.
            struct timeval times[2] = {{st.st_atime, 0}, {st.st_mtime, 0}};
            ::utimes(tmp_name.c_str(), times);
            // The temporary file lies in the same directory as the target, so this is a plain
            // rename that replaces an existing target in one step.
            if (::rename(tmp_name.c_str(), out_name.c_str()) != 0) {
                error = std::string("cannot rename output: ") + std::strerror(errno);
                ok = false;
            }
        }
        if (!ok) ::unlink(tmp_name.c_str());
    }
    if (!ok) {
        std::fprintf(stderr, "qelz: %s: %s\n", display.c_str(), error.c_str());
        return 1;
    }
    if (!warning.empty() && !a.quiet) std::fprintf(stderr, "qelz: %s: %s\n", display.c_str(), warning.c_str());
    // The input goes last, once its replacement has its final name; every failure above has
    // returned before this point. A warning alone does not keep the file.
    if (!from_stdin && !to_stdout && !a.test && !a.keep) ::unlink(name.c_str());
    if (a.verbose || a.test) {
        // Names the two totals by role, so that the ratio and the speed refer to the uncompressed
        // size in both directions.
        const std::uint64_t raw = a.decompress ? out_total : in_total;
        const std::uint64_t packed = a.decompress ? in_total : out_total;
        // 1000 bytes packed into 250 give 75.0 percent saved; data that grows gives a negative
        // figure. Empty input is treated as 0 to avoid dividing by zero.
        const double ratio = raw ? 100.0 * (1.0 - static_cast<double>(packed) / static_cast<double>(raw)) : 0.0;
        if (a.test && !a.verbose)
            std::fprintf(stderr, "%s: OK\n", display.c_str());
        else
            std::fprintf(stderr, "%s: %llu -> %llu bytes, %.1f%% saved, %.1f MB/s%s%s\n", display.c_str(),
                         static_cast<unsigned long long>(a.decompress ? packed : raw),
                         static_cast<unsigned long long>(a.decompress ? raw : packed), ratio,
                         secs > 0 ? static_cast<double>(raw) / 1e6 / secs : 0.0, a.test ? ", OK" : "",
                         out_name.empty() || to_stdout ? "" : (" -> " + out_name).c_str());
    }
    return 0;
}

int print_version() {
    const QelLibraryVersion* v = qeldcGetLibVersion();
    std::printf("%s\n", v->name);
    // targetCpu is printed with a limit of four characters, so it needs no terminating zero.
    std::printf("version %s (%d.%d.%d, revision 0x%08X), target %.4s, built %s\n", v->version, v->major, v->minor,
                v->update, static_cast<unsigned>(v->revision), v->targetCpu, v->buildDate);
    std::printf("families: %s\n", QELZ_FAMILIES);
    std::printf("formats: gzip zlib deflate bzip2 lz4 lzo\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The command words count only as the first argument. A file with such a name can be given as
    // "./version" or after "--".
    if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                      std::strcmp(argv[1], "-V") == 0))
        return print_version();
    if (argc >= 2 && std::strcmp(argv[1], "bench") == 0) {
#if QELZ_WITH_BENCH
        // Drops the program name, so the benchmark finds the word bench in place 0 and its own
        // options after it.
        return qelbench::bench_main(argc - 1, argv + 1);
#else
        std::fprintf(stderr, "qelz: built without the benchmark\n");
        return 1;
#endif
    }
    Args a;
    const int rc = parse_args(argc, argv, &a);
    if (rc >= 0) return rc;
    if (a.files.empty()) a.files.push_back("-");
    int status = 0;
    // A failed file does not stop the ones after it; the exit status is 1 if at least one of them
    // failed.
    for (const auto& f : a.files) status |= run_file(a, f);
    return status;
}
