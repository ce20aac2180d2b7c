/*
 * Runs the registered benchmark families over a set of inputs and reports their throughput as a
 * table, a CSV file and an SVG chart. Registrar objects fill a shared list during static
 * initialisation; bench_main then parses the arguments, loads the inputs and has run_all call the
 * families in name order. A family times its work with measure or measure_turns and hands the
 * figures to Reporter::row, which prints them at once and also keeps them as records. The CSV and
 * SVG writers work from those records, so they come after the last family.
 */
#include "bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace qelbench {

namespace fs = std::filesystem;

// The list is a local static so that it is built on first use. Registrars in other source files
// may run before this file's own globals are initialised, and a plain global vector might not
// exist yet.
std::vector<Family>& families() {
    static std::vector<Family> f;
    return f;
}

// Only the pointer to the name is kept, so the string must live until run_all; the families pass
// literals.
Registrar::Registrar(const char* family, BenchFn fn) { families().push_back({family, fn}); }

// The empty asm takes the pointer and claims to touch memory, so the compiler must assume the
// result is read and can't drop the work that produced it.
void keep(const void* p) { __asm__ volatile("" : : "r"(p) : "memory"); }

// Times fn run by run and returns MB/s for the fastest one, since interruptions can only make a
// run slower.
double measure(std::size_t bytes, const std::function<void()>& fn, double min_seconds) {
    using clock = std::chrono::steady_clock;
    double best = 1e300;
    const auto start = clock::now();
    int runs = 0;
    while (true) {
        const auto t0 = clock::now();
        fn();
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        best = std::min(best, dt);
        ++runs;
        const double total = std::chrono::duration<double>(clock::now() - start).count();
        // Three runs are the minimum even when one alone exceeds min_seconds; the cap below ends
        // the loop for very short functions that would need more than a million.
        if (runs >= 3 && total >= min_seconds) break;
        if (runs >= 1000000) break;
    }
    // A run too short for the clock to see gives 0 here instead of a division by zero; row and
    // write_svg both expect that value.
    return best > 0 ? static_cast<double>(bytes) / best / 1e6 : 0;
}

// Splits min_seconds over the rounds and lets the functions alternate, keeping the best round of
// each. With 1 s and 5 rounds, each function gets about 0.2 s per turn and, by the minimum in
// measure, at least 15 runs in all.
std::vector<double> measure_turns(std::size_t bytes, const std::vector<std::function<void()>>& fns,
                                  double min_seconds, int rounds) {
    std::vector<double> best(fns.size(), 0);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < fns.size(); ++i)
            best[i] = std::max(best[i], measure(bytes, fns[i], min_seconds / rounds));
    return best;
}

std::pair<double, double> measure_turns(std::size_t bytes, const std::function<void()>& ours,
                                        const std::function<void()>& peer, double min_seconds) {
    const std::vector<double> m = measure_turns(bytes, {ours, peer}, min_seconds);
    return {m[0], m[1]};
}

void Reporter::note(const std::string& text) { std::printf("  # %s\n", text.c_str()); }

void Reporter::row(const std::string& family, const std::string& op, const std::string& input, std::size_t in_size,
                   const Measure& ours, const std::vector<Measure>& peers) {
    // The heading is printed whenever the family changes, so a family's rows should arrive
    // together, as they do from run_all.
    if (family != last_family_) {
        std::printf("\n== %s ==\n", family.c_str());
        std::printf("%-34s %-18s %10s %-26s %10s %7s %11s %11s\n", "operation", "input", "ours MB/s", "peer",
                    "peer MB/s", "ratio", "ours size", "peer size");
        last_family_ = family;
    }
    // Recorded once per row, although the printed table repeats our figure beside each peer.
    records_.push_back({family, op, input, ours.impl, true, in_size, ours.out_size, ours.mbps});
    if (peers.empty())
        std::printf("%-34s %-18s %10.1f %-26s %10s %7s %11zu %11s\n", op.c_str(), input.c_str(), ours.mbps, "-", "-",
                    "-", ours.out_size, "-");
    for (const auto& p : peers) {
        records_.push_back({family, op, input, p.impl, false, in_size, p.out_size, p.mbps});
        const double ratio = p.mbps > 0 ? ours.mbps / p.mbps : 0;
        std::printf("%-34s %-18s %10.1f %-26s %10.1f %6.2fx %11zu %11zu\n", op.c_str(), input.c_str(), ours.mbps,
                    p.impl.c_str(), p.mbps, ratio, ours.out_size, p.out_size);
    }
    std::fflush(stdout);
}

bool Reporter::write_csv(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "family,operation,input,implementation,ours,input_bytes,output_bytes,mbps\n");
    for (const auto& r : records_)
        std::fprintf(f, "%s,%s,%s,%s,%d,%zu,%zu,%.2f\n", r.family.c_str(), r.op.c_str(), r.input.c_str(),
                     r.impl.c_str(), r.ours ? 1 : 0, r.in_size, r.out_size, r.mbps);
    // Buffered output may reach the disk only now, so a full disk can show up first as a failed
    // close.
    return std::fclose(f) == 0;
}

// Throughput (log scale) against compression ratio, one point per family,
// operation and implementation (geometric mean of throughput, mean ratio
// over the inputs), for rows with sizes.
bool Reporter::write_svg(const std::string& path) const {
    struct Pt { double ratio, mbps; bool ours; std::string label; };
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> acc;
    std::map<std::string, bool> is_ours;
    for (const auto& r : records_) {
        // Rows without an output size have no ratio, and a throughput of 0 has no logarithm.
        if (r.out_size == 0 || r.mbps <= 0) continue;
        const std::string key = r.family + " " + r.op + ": " + r.impl;
        acc[key].first.push_back(static_cast<double>(r.in_size) / static_cast<double>(r.out_size));
        acc[key].second.push_back(r.mbps);
        is_ours[key] = r.ours;
    }
    std::vector<Pt> pts;
    for (auto& [k, v] : acc) {
        double rs = 0, ls = 0;
        for (double x : v.first) rs += x;
        // Averaging logarithms gives the geometric mean: 10 and 1000 MB/s have logs 1 and 3, mean
        // 2, and so count as 100 MB/s.
        for (double x : v.second) ls += std::log10(x);
        pts.push_back({rs / v.first.size(), std::pow(10.0, ls / v.second.size()), is_ours[k], k});
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const int W = 1000, H = 700, L = 70, B = 60;
    // Starting at 1 keeps rmax - 0.5, the divisor of the x scale, above zero even with no points.
    double rmax = 1;
    for (auto& p : pts) rmax = std::max(rmax, p.ratio);
    rmax = std::ceil(rmax);
    const double lmin = 0, lmax = 5;  // 1 MB/s to 100 GB/s
    std::fprintf(f, "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' font-family='sans-serif' font-size='10'>\n", W, H);
    std::fprintf(f, "<rect width='100%%' height='100%%' fill='white'/>\n");
    std::fprintf(f, "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='black'/>\n", L, H - B, W - 10, H - B);
    std::fprintf(f, "<line x1='%d' y1='10' x2='%d' y2='%d' stroke='black'/>\n", L, L, H - B);
    std::fprintf(f, "<text x='%d' y='%d'>compression ratio</text>\n", W / 2, H - 20);
    std::fprintf(f, "<text x='15' y='%d' transform='rotate(-90 15 %d)'>MB/s (log)</text>\n", H / 2, H / 2);
    for (int e = 0; e <= 5; ++e) {
        // SVG y grows downwards: 1e0 lands on the axis at 640 and 1e5 at 10, so 1000 MB/s is drawn
        // at 262.
        const double y = H - B - (e - lmin) / (lmax - lmin) * (H - B - 10);
        std::fprintf(f, "<text x='5' y='%.0f'>1e%d</text><line x1='%d' y1='%.0f' x2='%d' y2='%.0f' stroke='#ddd'/>\n", y, e, L,
                     y, W - 10, y);
    }
    for (int r = 1; r <= static_cast<int>(rmax); ++r) {
        // The axis starts at ratio 0.5, at x = 70, and ends at rmax, at x = 980. With rmax 4,
        // ratio 1 falls on 200. The points below use the same formula.
        const double x = L + (r - 0.5) / (rmax - 0.5) * (W - L - 20);
        std::fprintf(f, "<text x='%.0f' y='%d'>%d</text>\n", x, H - B + 15, r);
    }
    for (auto& p : pts) {
        const double x = L + (p.ratio - 0.5) / (rmax - 0.5) * (W - L - 20);
        const double y = H - B - (std::log10(p.mbps) - lmin) / (lmax - lmin) * (H - B - 10);
        std::fprintf(f, "<circle cx='%.1f' cy='%.1f' r='4' fill='%s'/><text x='%.1f' y='%.1f'>%s</text>\n", x, y,
                     p.ours ? "#d62728" : "#1f77b4", x + 6, y + 3, p.label.c_str());
    }
    std::fprintf(f, "</svg>\n");
    return std::fclose(f) == 0;
}

// A file that can't be opened yields an empty result, which bench_main treats as an error.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<Input> default_corpus() {
    std::vector<Input> c;
    const fs::path root(QEL_SOURCE_DIR);
    std::error_code ec;
    std::vector<fs::path> srcs;
    for (const char* d : {"include", "src", "formats", "tests", "bench", "apps", "fuzz"}) {
        if (!fs::is_directory(root / d, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root / d, ec); it != fs::recursive_directory_iterator(); ++it) {
            const auto ext = it->path().extension();
            if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".txt"))
                srcs.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting makes the joined text the same from run to run for
    // the same tree.
    std::sort(srcs.begin(), srcs.end());
    Input text{"sources", {}};
    for (const auto& p : srcs) {
        Bytes b = read_file(p.string());
        text.data.insert(text.data.end(), b.begin(), b.end());
    }
    if (!text.data.empty()) c.push_back(std::move(text));
    // On Linux this is the running benchmark program itself, cut to 8 MiB. Where the path doesn't
    // exist, the entry is left out.
    Input bin{"binary", read_file("/proc/self/exe")};
    if (bin.data.size() > (8u << 20)) bin.data.resize(8u << 20);
    if (!bin.data.empty()) c.push_back(std::move(bin));
    const fs::path shared = root / ".." / "shared" / "corpus";
    if (fs::is_directory(shared, ec)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(shared, ec))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& p : files) c.push_back({p.filename().string(), read_file(p.string())});
    }
    return c;
}

int run_all(const Options& opt, Reporter& rep) {
    // Sorts a copy by name, because registration order across source files depends on how the
    // program was linked.
    auto fams = families();
    std::sort(fams.begin(), fams.end(), [](const Family& a, const Family& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto& f : fams) {
        // The filter matches any part of a name: bz selects both bz2 and bzip2_stages, while bz2
        // leaves bzip2_stages out.
        if (!opt.filter.empty() && std::string(f.name).find(opt.filter) == std::string::npos) continue;
        f.fn(opt, rep);
    }
    return 0;
}

int bench_main(int argc, char** argv) {
    Options opt;
    std::string csv, svg;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--csv" && i + 1 < argc) csv = argv[++i];
        else if (a == "--svg" && i + 1 < argc) svg = argv[++i];
        else if (a == "--family" && i + 1 < argc) opt.filter = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) opt.min_seconds = std::atof(argv[++i]);
        else if (a == "-h" || a == "--help") {
            std::printf("usage: %s [--csv FILE] [--svg FILE] [--family NAME] [--seconds S] [FILES...]\n", argv[0]);
            return 0;
        } else files.push_back(a);
    }
    if (files.empty()) opt.files = default_corpus();
    for (const auto& p : files) {
        Input in{fs::path(p).filename().string(), read_file(p)};
        // Stops before any timing starts, so a mistyped name doesn't cost a long run.
        if (in.data.empty()) {
            std::fprintf(stderr, "bench: cannot read %s or it is empty\n", p.c_str());
            return 1;
        }
        opt.files.push_back(std::move(in));
    }
    std::printf("corpus:");
    for (const auto& in : opt.files) std::printf(" %s (%zu bytes)", in.name.c_str(), in.data.size());
    std::printf("\nMB/s are 10^6 bytes of uncompressed data per second; ratio = ours / peer.\n");
    Reporter rep;
    run_all(opt, rep);
    if (!csv.empty() && !rep.write_csv(csv)) std::fprintf(stderr, "bench: cannot write %s\n", csv.c_str());
    if (!svg.empty() && !rep.write_svg(svg)) std::fprintf(stderr, "bench: cannot write %s\n", svg.c_str());
    return 0;
}

}  // namespace qelbench
