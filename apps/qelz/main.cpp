#include <cstdio>
#include <cstring>

#include "qeldc.h"

#if QELZ_WITH_BENCH
#include "bench.h"
#endif

namespace {

int print_version() {
    const QelLibraryVersion* v = qeldcGetLibVersion();
    std::printf("%s\n", v->name);
    std::printf("version %s (%d.%d.%d, revision 0x%08X), target %.4s, built %s\n", v->version, v->major, v->minor,
                v->update, static_cast<unsigned>(v->revision), v->targetCpu, v->buildDate);
    std::printf("families: %s\n", QELZ_FAMILIES);
    return 0;
}

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: qelz version\n"
                 "       qelz bench [--csv FILE] [--svg FILE] [--family NAME] [--seconds S] [FILES...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0) return print_version();
    if (std::strcmp(argv[1], "bench") == 0) {
#if QELZ_WITH_BENCH
        return qelbench::bench_main(argc - 1, argv + 1);
#else
        std::fprintf(stderr, "qelz: built without the benchmark\n");
        return 1;
#endif
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "qelz: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
