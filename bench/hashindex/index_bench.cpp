// Measures the hash index on a generated list, each figure next to its
// baseline in the same run:
//   build from the text in the page cache   vs  `wc -l` on the same file
//   bytes per hash of the index             (no baseline: a plain number)
//   lookup from memory, median              vs  one read of 8 bytes at a random
//                                               offset of the same mapped file
//   lookup with the page cache dropped      vs  one pread of a bucket-sized
//                                               block at a random offset
// Prints one line of key=value pairs (bench/hashindex/run makes the table).
//
//   index_bench TEXT INDEX [--ntlm] [--cold N] [--no-build]
//
// The cold figures need root (they write /proc/sys/vm/drop_caches) and are
// left out otherwise.
#include "HashIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace hashindex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t DataStart = 4096 + 8 * (std::uint64_t(PrefixCount) + 1);

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
double Mean(const std::vector<double> &values) {
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / double(values.size());
}
double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::size_t(q * double(values.size() - 1))];
}

// Runs a program with its output thrown away; the time it took.
double TimeProgram(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

bool DropCaches() {
    ::sync();
    std::FILE *control = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!control)
        return false;
    const bool ok = std::fputs("3\n", control) >= 0;
    return std::fclose(control) == 0 && ok;
}

// Hashes of randomly chosen lines of the text, and for each a neighbour that
// is (almost surely) absent.
std::vector<Hash> SampleHashes(const char *textFile, std::size_t n, HashKind kind) {
    const int fd = ::open(textFile, O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    const auto size = std::size_t(info.st_size);
    const auto *text =
        static_cast<const char *>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    std::mt19937_64 random(42);
    std::vector<Hash> hashes;
    const std::size_t digits = HashBytes(kind) * 2;
    while (hashes.size() < n) {
        std::size_t at = random() % size;
        while (at > 0 && text[at - 1] != '\n')
            --at;
        Hash hash{};
        if (at + digits <= size && ParseHex({text + at, digits}, digits, hash))
            hashes.push_back(hash);
    }
    ::munmap(const_cast<char *>(text), size);
    return hashes;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "Aufruf: index_bench TEXT INDEX [--ntlm] [--cold N] [--no-build]\n");
        return 2;
    }
    const char *textFile = argv[1];
    const char *indexFile = argv[2];
    HashKind kind = HashKind::Sha1;
    std::size_t coldLookups = 2000;
    bool build = true;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ntlm") == 0)
            kind = HashKind::Ntlm;
        else if (std::strcmp(argv[i], "--no-build") == 0)
            build = false;
        else if (std::strcmp(argv[i], "--cold") == 0 && i + 1 < argc)
            coldLookups = std::strtoull(argv[++i], nullptr, 10);
    }

    std::string out;
    const auto add = [&out](const char *key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%s=%.6g ", key, value);
        out += text;
    };

    if (build) {
        // The text in the page cache: one warm-up run of wc, then three timed.
        TimeProgram({"wc", "-l", textFile});
        std::vector<double> wc;
        for (int i = 0; i < 3; ++i)
            wc.push_back(TimeProgram({"wc", "-l", textFile}));
        struct stat info {};
        ::stat(textFile, &info);

        std::FILE *text = std::fopen(textFile, "rb");
        auto start = Clock::now();
        double readSeconds = 0;
        BuildFromText(text, indexFile, kind, {textFile, 0},
                      [&](std::uint64_t) { readSeconds = Seconds(start); });
        const double buildSeconds = Seconds(start);
        std::fclose(text);
        add("text_gb", double(info.st_size) / 1e9);
        add("wc_s", Median(wc));
        add("build_s", buildSeconds);
        add("build_parse_s", readSeconds);
        add("build_gbps", double(info.st_size) / 1e9 / buildSeconds);
        add("build_ratio", buildSeconds / Median(wc));
    }

    std::vector<Hash> present = SampleHashes(textFile, 200000, kind);
    std::vector<double> memory, reads;
    {
        const Index index = Index::Open(indexFile);
        add("entries", double(index.EntryCount()));
        add("index_gb", double(index.FileSize()) / 1e9);
        add("bytes_per_hash", double(index.FileSize()) / double(index.EntryCount()));

        // From memory: every sampled hash and a random (absent) one, twice
        // (the first round brings the pages in and verifies the buckets),
        // each lookup timed alone; between them one read at a random offset
        // of the same mapped file, timed the same way.
        const int fd = ::open(indexFile, O_RDONLY);
        const auto size = std::size_t(index.FileSize());
        const auto *mapped =
            static_cast<const std::uint8_t *>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
        ::close(fd);
        std::mt19937_64 random(3);
        std::vector<std::size_t> offsets(present.size());
        for (std::size_t &offset : offsets)
            offset = random() % (size - 8);
        std::vector<Hash> absent(present.size());
        for (Hash &hash : absent)
            for (std::size_t b = 0; b < HashBytes(kind); ++b)
                hash[b] = std::uint8_t(random());
        std::uint64_t found = 0, sum = 0;
        for (int round = 0; round < 2; ++round) {
            memory.clear();
            reads.clear();
            found = 0;
            for (std::size_t i = 0; i < present.size(); ++i) {
                for (const Hash &h : {present[i], absent[i]}) {
                    const auto start = Clock::now();
                    found += index.Lookup(h).has_value();
                    memory.push_back(
                        std::chrono::duration<double, std::nano>(Clock::now() - start).count());
                }
                const auto start = Clock::now();
                sum += *reinterpret_cast<const volatile std::uint64_t *>(mapped + offsets[i]);
                reads.push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
        }
        ::munmap(const_cast<std::uint8_t *>(mapped), size);
        add("lookup_mem_median_ns", Median(memory));
        add("lookup_mem_p99_ns", Quantile(memory, 0.99));
        add("read_mem_median_ns", Median(reads));
        add("lookup_mem_ratio", Median(memory) / Median(reads));
        add("found_share", double(found + (sum & 0)) / double(memory.size()));
    }

    if (coldLookups > 0) {
        // A fresh mapping whose table of contents open() has touched; then the
        // page cache is dropped (mapped pages stay). Lookups and preads take
        // turns, each at a random bucket or offset of the same file.
        const Index index = Index::Open(indexFile);
        const int fd = ::open(indexFile, O_RDONLY);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); // a block read is one block read
        const std::uint64_t block = (index.FileSize() - DataStart) / PrefixCount;
        std::vector<char> buffer(block);
        std::mt19937_64 random(7);
        if (!DropCaches()) {
            std::fprintf(stderr, "drop_caches nicht schreibbar: ohne kalte Messung\n");
        } else {
            std::vector<double> lookups, preads;
            for (std::size_t i = 0; i < coldLookups; ++i) {
                const Hash &hash = present[random() % present.size()];
                auto start = Clock::now();
                (void)index.Lookup(hash);
                lookups.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                const std::uint64_t offset =
                    DataStart + random() % (index.FileSize() - DataStart - block);
                start = Clock::now();
                if (::pread(fd, buffer.data(), block, off_t(offset)) != ssize_t(block))
                    return 1;
                preads.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            add("bucket_bytes", double(block));
            add("lookup_cold_median_us", Median(lookups));
            add("lookup_cold_mean_us", Mean(lookups));
            add("pread_median_us", Median(preads));
            add("pread_mean_us", Mean(preads));
            add("cold_ratio", Median(lookups) / Median(preads));
        }
        ::close(fd);
    }
    std::printf("%s\n", out.c_str());
    return 0;
}
