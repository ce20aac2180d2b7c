// The benchmark frame: each family registers a function that measures our
// calls and the peers' calls on the same buffers in one run and reports
// rows of (operation, input, ours, peers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qelbench {

using Bytes = std::vector<std::uint8_t>;

struct Input {
    std::string name;
    Bytes data;
};

struct Options {
    double min_seconds = 0.25;  // time spent per measurement
    std::vector<Input> files;   // the corpus: the built-in one or the files given
    std::string filter;         // only families whose name contains this
};

// One implementation's figure for one operation on one input.
struct Measure {
    std::string impl;
    double mbps = 0;            // throughput in MB/s (10^6 bytes) of uncompressed data
    std::size_t out_size = 0;   // compressed size where that means something, else 0
};

class Reporter {
public:
    // Prints one row per peer: ours against it, with the ratio ours / peer.
    void row(const std::string& family, const std::string& op, const std::string& input, std::size_t in_size,
             const Measure& ours, const std::vector<Measure>& peers);
    void note(const std::string& text);
    bool write_csv(const std::string& path) const;
    bool write_svg(const std::string& path) const;

    struct Record {
        std::string family, op, input, impl;
        bool ours;
        std::size_t in_size, out_size;
        double mbps;
    };
    const std::vector<Record>& records() const { return records_; }

private:
    std::vector<Record> records_;
    std::string last_family_;
};

// Runs fn until min_seconds have passed (at least 3 times) and returns the
// best throughput for `bytes` bytes per call.
double measure(std::size_t bytes, const std::function<void()>& fn, double min_seconds);

// Implementations take turns in short slices over `rounds` rounds and each
// keeps its best figure, so that load from other processes on a shared
// machine slows all of them alike. Returns MB/s in the order given.
std::vector<double> measure_turns(std::size_t bytes, const std::vector<std::function<void()>>& fns,
                                  double min_seconds, int rounds = 4);

// The same for ours against one peer: {ours MB/s, peer MB/s}.
std::pair<double, double> measure_turns(std::size_t bytes, const std::function<void()>& ours,
                                        const std::function<void()>& peer, double min_seconds);

// Keeps the compiler from discarding results.
void keep(const void* p);

using BenchFn = void (*)(const Options&, Reporter&);
struct Registrar {
    Registrar(const char* family, BenchFn fn);
};

struct Family {
    const char* name;
    BenchFn fn;
};
std::vector<Family>& families();

// The built-in corpus: this repository's sources (as one text), the running
// binary, and the shared corpus files beside the checkout when present.
std::vector<Input> default_corpus();
Bytes read_file(const std::string& path);

// Runs every registered family matching the options; returns 0.
int run_all(const Options& opt, Reporter& rep);

// Command line of the benchmark program: [--csv FILE] [--svg FILE]
// [--family NAME] [--seconds S] [FILES...]
int bench_main(int argc, char** argv);

}  // namespace qelbench
