// Measures the hash index, each figure next to its baseline in the same run:
//   --build:   build from the text in the page cache  vs  `wc -l` on the same file,
//              taking turns, five rounds after a warm-up round, medians
//              (the index goes where INDEX says: memory or disk, the run script
//              does both); INDEX is removed before each build, untimed
//   --replace: with --build: each build replaces the index of the round before
//   --lookups: bytes per hash; lookup from memory, median  vs  one read of
//              8 bytes at a random offset of the same mapped file
//   --cold N:  N lookups with the page cache dropped  vs  N preads of a
//              bucket-sized block at random offsets of the same file, taking
//              turns (needs root: it writes /proc/sys/vm/drop_caches)
//   --ranges:  RangeText per line of the index's ranges and of one dense range
//              of 900 lines (an index beside INDEX, removed again)  vs  copying
//              the same answers
//   --compact BITS: --build writes a compact index of BITS kept bits
//   --convert EXACT BITS: the compact index of BITS of the exact index EXACT
//              written to INDEX  vs  `wc -l` on TEXT, taking turns as --build
//   --sample EXACT: the lookups take their listed hashes from the exact index
//              EXACT (a compact INDEX holds no whole hashes), or from the
//              "HASH:COUNT" lines of EXACT when it is no index (a sample of
//              the list, such as every 500th line)
// Prints one line of key=value pairs; bench/hashindex/run makes the table.
//
//   index_bench TEXT INDEX [--ntlm] [--build] [--replace] [--chunk BYTES] [--compact BITS]
//               [--convert EXACT BITS] [--sample EXACT] [--lookups] [--cold N]
#include "HashIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace hashindex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t DataStart = 4096 + 8 * (std::uint64_t(PrefixCount) + 1);
// A compact index's buckets start after its table of two levels.
constexpr std::uint64_t CompactDataStart =
    4096 + 8 * (std::uint64_t(PrefixCount) / 256 + 1) + 4 * std::uint64_t(PrefixCount);

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}
double Nanoseconds(Clock::time_point since) {
    return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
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

// User and system CPU seconds of this process, or of its waited-for children.
struct Cpu {
    double user = 0, system = 0;

    static Cpu Of(int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        const auto seconds = [](const timeval &t) {
            return double(t.tv_sec) + double(t.tv_usec) / 1e6;
        };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
    Cpu operator-(const Cpu &before) const { return {user - before.user, system - before.system}; }
};

bool DropCaches() {
    ::sync();
    std::FILE *control = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!control)
        return false;
    const bool ok = std::fputs("3\n", control) >= 0;
    return std::fclose(control) == 0 && ok;
}

// The exact index the lookups take their listed hashes from (--sample);
// none: the index measured.
const char *SampleFile = nullptr;

// Hashes of the index (or of SampleFile), one from each of `n` random ranges.
std::vector<Hash> SampleHashes(const Index &measured, std::size_t n) {
    std::optional<Index> sampler;
    if (SampleFile) {
        try {
            sampler.emplace(Index::Open(SampleFile));
        } catch (const IndexError &) {
            // A sample of the list as text: its lines in turn, as often as needed.
            std::vector<Hash> lines;
            std::FILE *text = std::fopen(SampleFile, "rb");
            char line[128];
            Hash hash{};
            while (text && std::fgets(line, sizeof line, text))
                if (const char *colon = std::strchr(line, ':'))
                    if (ParseHex({line, std::size_t(colon - line)}, std::size_t(colon - line),
                                 hash))
                        lines.push_back(hash);
            if (text)
                std::fclose(text);
            if (lines.empty()) {
                std::fprintf(stderr, "keine Stichprobe in %s\n", SampleFile);
                std::exit(1);
            }
            std::mt19937_64 random(42);
            std::shuffle(lines.begin(), lines.end(), random);
            std::vector<Hash> hashes;
            for (std::size_t i = 0; i < n; ++i)
                hashes.push_back(lines[i % lines.size()]);
            return hashes;
        }
    }
    const Index &index = sampler ? *sampler : measured;
    std::mt19937_64 random(42);
    std::vector<Hash> hashes;
    while (hashes.size() < n) {
        const std::vector<Entry> range = index.Range(std::uint32_t(random() % PrefixCount));
        if (!range.empty())
            hashes.push_back(range[random() % range.size()].hash);
    }
    return hashes;
}

class Report {
public:
    void Add(const char *key, double value) {
        char text[96];
        std::snprintf(text, sizeof text, "%s=%.6g ", key, value);
        FText += text;
    }
    ~Report() { std::printf("%s\n", FText.c_str()); }

private:
    std::string FText;
};

// Times `build` (which writes INDEX) against `wc -l` on TEXT: five rounds
// after a warm-up round, taking turns; reports NAME_s, wc_s and their spreads
// and ratios. Without `replace`, INDEX is removed before each round, untimed.
void TimeAgainstWc(const char *textFile, const char *indexFile, bool replace, const char *name,
                   const std::function<void(const std::function<void()> &parsed)> &build,
                   Report &report);

void Build(const char *textFile, const char *indexFile, HashKind kind, std::size_t chunkBytes,
           bool replace, unsigned keptBits, Report &report) {
    TimeAgainstWc(
        textFile, indexFile, replace, "build",
        [&](const std::function<void()> &parsed) {
            std::FILE *text = std::fopen(textFile, "rb");
            BuildFromText(
                text, indexFile, kind, {textFile, 0}, [&](std::uint64_t) { parsed(); }, chunkBytes,
                keptBits);
            std::fclose(text);
        },
        report);
}

void Convert(const char *textFile, const char *exactFile, const char *indexFile, unsigned keptBits,
             Report &report) {
    TimeAgainstWc(
        textFile, indexFile, false, "convert",
        [&](const std::function<void()> &) {
            BuildCompact(Index::Open(exactFile), indexFile, keptBits);
        },
        report);
}

void TimeAgainstWc(const char *textFile, const char *indexFile, bool replace, const char *name,
                   const std::function<void(const std::function<void()> &parsed)> &build,
                   Report &report) {
    // `wc -l` and the build take turns, five rounds after a warm-up round of
    // each, so that both see the same state of the (virtual) machine; the
    // medians are reported. Each build goes into a new file, the one before
    // removed untimed, unless `replace`: then the build writes its index
    // while the old one still holds its memory, and renames it over the old
    // one. On a virtual machine that hands memory free for a few seconds
    // back to its host, those writes take faults in the host that can cost
    // more than the build's own work, and more in one run than in the next:
    // that shows in the build's system time.
    constexpr int Rounds = 5;
    std::vector<double> wc, wcCpu, builds, cpu, user, system, parsedAt;
    for (int round = 0; round <= Rounds; ++round) {
        const Cpu childrenBefore = Cpu::Of(RUSAGE_CHILDREN);
        const double wcSeconds = TimeProgram({"wc", "-l", textFile});
        const Cpu wcUsed = Cpu::Of(RUSAGE_CHILDREN) - childrenBefore;
        if (!replace)
            std::remove(indexFile);

        const Cpu before = Cpu::Of(RUSAGE_SELF);
        const auto start = Clock::now();
        double parsed = 0;
        build([&] { parsed = Seconds(start); });
        const double seconds = Seconds(start);
        const Cpu used = Cpu::Of(RUSAGE_SELF) - before;
        if (round == 0)
            continue; // the warm-up
        wc.push_back(wcSeconds);
        wcCpu.push_back(wcUsed.user + wcUsed.system);
        builds.push_back(seconds);
        cpu.push_back(used.user + used.system);
        user.push_back(used.user);
        system.push_back(used.system);
        parsedAt.push_back(parsed);
    }
    struct stat info {};
    ::stat(textFile, &info);
    // NAME_min_s and NAME_max_s (NAME_min and NAME_max without a unit).
    const auto addSpread = [&report](const std::string &name, const std::vector<double> &values,
                                     const char *unit) {
        report.Add((name + "_min" + unit).c_str(), *std::min_element(values.begin(), values.end()));
        report.Add((name + "_max" + unit).c_str(), *std::max_element(values.begin(), values.end()));
    };
    const std::string key = name;
    const double built = Median(builds);
    report.Add("text_gb", double(info.st_size) / 1e9);
    report.Add("wc_s", Median(wc));
    addSpread("wc", wc, "_s");
    report.Add((key + "_s").c_str(), built);
    addSpread(key, builds, "_s");
    report.Add((key + "_parsed_s").c_str(), Median(parsedAt));
    report.Add((key + "_gbps").c_str(), double(info.st_size) / 1e9 / built);
    report.Add((key + "_ratio").c_str(), built / Median(wc));
    std::vector<double> ratios;
    for (std::size_t i = 0; i < builds.size(); ++i)
        ratios.push_back(builds[i] / wc[i]);
    addSpread((key + "_ratio").c_str(), ratios, "");
    report.Add("wc_cpu_s", Median(wcCpu));
    report.Add((key + "_cpu_s").c_str(), Median(cpu));
    report.Add((key + "_user_s").c_str(), Median(user));
    addSpread(key + "_user", user, "_s");
    report.Add((key + "_sys_s").c_str(), Median(system));
    addSpread(key + "_sys", system, "_s");
    report.Add((key + "_cpu_ratio").c_str(), Median(cpu) / Median(wcCpu));
}

void Lookups(const char *indexFile, HashKind kind, Report &report) {
    const Index index = Index::Open(indexFile);
    report.Add("entries", double(index.EntryCount()));
    report.Add("index_gb", double(index.FileSize()) / 1e9);
    report.Add("bytes_per_hash", double(index.FileSize()) / double(index.EntryCount()));

    // Every sampled hash and a random (absent) one, twice (the first round
    // brings the pages in and verifies the buckets), each lookup timed
    // alone; between them one read at a random offset of the same file,
    // mapped the same way, timed the same way.
    const std::vector<Hash> present = SampleHashes(index, 200000);
    std::mt19937_64 random(3);
    std::vector<Hash> absent(present.size());
    for (Hash &hash : absent)
        for (std::size_t b = 0; b < HashBytes(kind); ++b)
            hash[b] = std::uint8_t(random());
    const int fd = ::open(indexFile, O_RDONLY);
    const auto size = std::size_t(index.FileSize());
    const auto *mapped =
        static_cast<const std::uint8_t *>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    std::vector<std::size_t> offsets(present.size());
    for (std::size_t &offset : offsets)
        offset = random() % (size - 8);

    std::vector<double> lookups, reads;
    std::uint64_t found = 0, sum = 0;
    for (int round = 0; round < 2; ++round) {
        lookups.clear();
        reads.clear();
        found = 0;
        for (std::size_t i = 0; i < present.size(); ++i) {
            for (const Hash &hash : {present[i], absent[i]}) {
                const auto start = Clock::now();
                found += index.Lookup(hash).has_value();
                lookups.push_back(Nanoseconds(start));
            }
            const auto start = Clock::now();
            sum += *reinterpret_cast<const volatile std::uint64_t *>(mapped + offsets[i]);
            reads.push_back(Nanoseconds(start));
        }
    }
    ::munmap(const_cast<std::uint8_t *>(mapped), size);
    report.Add("lookup_mem_median_ns", Median(lookups));
    report.Add("lookup_mem_p99_ns", Quantile(lookups, 0.99));
    report.Add("read_mem_median_ns", Median(reads));
    report.Add("lookup_mem_ratio", Median(lookups) / Median(reads));
    report.Add("found_share", double(found + (sum & 0)) / double(lookups.size()));
}

void Cold(const char *indexFile, std::size_t n, Report &report) {
    // A fresh mapping, the table of contents kept in memory by a mapping of
    // its own that reads every page of it (as in a service that has looked
    // up for a while); then the page cache is dropped (mapped pages stay).
    // Lookups and preads take turns, each at a random bucket or offset of
    // the same file.
    std::vector<Hash> present;
    {
        const Index sampler = Index::Open(indexFile);
        present = SampleHashes(sampler, n);
    }
    const Index index = Index::Open(indexFile);
    const int fd = ::open(indexFile, O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); // a block read is one block read
    const std::uint64_t dataStart =
        index.Form() == IndexForm::Compact ? CompactDataStart : DataStart;
    const auto *table = static_cast<const volatile std::uint8_t *>(
        ::mmap(nullptr, dataStart, PROT_READ, MAP_SHARED, fd, 0));
    std::uint64_t touched = 0;
    for (std::uint64_t at = 0; at < dataStart; at += 4096)
        touched += table[at];
    const std::uint64_t block = (index.FileSize() - dataStart) / PrefixCount;
    std::vector<char> buffer(block);
    std::mt19937_64 random(7);
    if (!DropCaches()) {
        std::fprintf(stderr, "drop_caches nicht schreibbar: ohne kalte Messung\n");
        ::munmap(const_cast<std::uint8_t *>(table), dataStart);
        ::close(fd);
        return;
    }
    std::vector<double> lookups, preads;
    for (std::size_t i = 0; i < n; ++i) {
        auto start = Clock::now();
        (void)index.Lookup(present[i]);
        lookups.push_back(Nanoseconds(start) / 1000);
        const std::uint64_t offset = dataStart + random() % (index.FileSize() - dataStart - block);
        start = Clock::now();
        if (::pread(fd, buffer.data(), block, off_t(offset)) != ssize_t(block))
            std::exit(1);
        preads.push_back(Nanoseconds(start) / 1000);
    }
    ::munmap(const_cast<std::uint8_t *>(table), dataStart);
    ::close(fd);
    report.Add("bucket_bytes", double(block) + double(touched & 0));
    report.Add("lookup_cold_median_us", Median(lookups));
    report.Add("lookup_cold_mean_us", Mean(lookups));
    report.Add("pread_median_us", Median(preads));
    report.Add("pread_mean_us", Mean(preads));
    report.Add("cold_ratio", Median(lookups) / Median(preads));
}

// CPU nanoseconds of this thread: the other work on the machine stays out.
double ThreadNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// RangeText of `prefixes` (after one round that verifies the buckets), the
// fastest of five rounds, in nanoseconds per line; and copying the answers.
void TimeRanges(const Index &index, const std::vector<std::uint32_t> &prefixes, const char *name,
                Report &report) {
    std::vector<std::string> answers;
    std::uint64_t lines = 0;
    for (const std::uint32_t prefix : prefixes) {
        answers.push_back(index.RangeText(prefix));
        lines += index.Range(prefix).size();
    }
    const int repeats =
        int(std::max<std::uint64_t>(1, 2000000 / std::max<std::uint64_t>(1, lines)));
    double best = 1e300, bestCopy = 1e300;
    std::size_t sink = 0;
    for (int round = 0; round < 5; ++round) {
        double start = ThreadNanoseconds();
        for (int r = 0; r < repeats; ++r)
            for (const std::uint32_t prefix : prefixes)
                sink += index.RangeText(prefix).size();
        best = std::min(best, ThreadNanoseconds() - start);
        start = ThreadNanoseconds();
        for (int r = 0; r < repeats; ++r)
            for (const std::string &answer : answers)
                sink += std::string(answer).size();
        bestCopy = std::min(bestCopy, ThreadNanoseconds() - start);
    }
    const double perLine = best / double(lines * std::uint64_t(repeats));
    const std::string key(name);
    report.Add((key + "_lines_per_range").c_str(), double(lines) / double(prefixes.size()));
    report.Add((key + "_text_ns_per_line").c_str(), perLine + double(sink & 0));
    report.Add((key + "_text_us_per_900").c_str(), perLine * 900 / 1000);
    report.Add((key + "_copy_ns_per_line").c_str(),
               bestCopy / double(lines * std::uint64_t(repeats)));
}

void Ranges(const char *indexFile, HashKind kind, Report &report) {
    {
        const Index index = Index::Open(indexFile);
        std::mt19937_64 random(11);
        std::vector<std::uint32_t> prefixes(20000);
        for (std::uint32_t &prefix : prefixes)
            prefix = std::uint32_t(random() % PrefixCount);
        TimeRanges(index, prefixes, "range", report);
    }
    // One range of 900 lines, as a list of 10^9 hashes has them, with counts
    // spread like a real list's (mostly small, a few large).
    const std::string denseFile = std::string(indexFile) + ".dense";
    {
        std::mt19937_64 random(5);
        std::vector<Entry> entries(900);
        for (Entry &entry : entries) {
            for (std::size_t b = 2; b < HashBytes(kind); ++b)
                entry.hash[b] = std::uint8_t(random());
            entry.hash[0] = 0x12, entry.hash[1] = 0x34, entry.hash[2] = 0x50 | (entry.hash[2] & 15);
            const std::uint64_t roll = random() % 100;
            entry.count = roll < 70   ? 1 + random() % 3
                          : roll < 97 ? 1 + random() % 100
                                      : 1 + random() % 10000000;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry &a, const Entry &b) { return a.hash < b.hash; });
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const Entry &a, const Entry &b) { return a.hash == b.hash; }),
                      entries.end());
        IndexBuilder builder(denseFile, kind, {"dense", 0});
        builder.AddRange(0x12345, entries);
        builder.Commit();
    }
    {
        const Index dense = Index::Open(denseFile);
        TimeRanges(dense, {0x12345}, "dense", report);
    }
    std::remove(denseFile.c_str());
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "Aufruf: index_bench TEXT INDEX [--ntlm] [--build] [--replace] "
                             "[--chunk BYTES] [--compact BITS] [--convert EXACT BITS] "
                             "[--sample EXACT] [--lookups] [--ranges] [--cold N]\n");
        return 2;
    }
    const char *textFile = argv[1];
    const char *indexFile = argv[2];
    HashKind kind = HashKind::Sha1;
    std::size_t cold = 0, chunkBytes = 0;
    unsigned keptBits = 0, convertBits = 0;
    const char *exactFile = nullptr;
    bool build = false, replace = false, lookups = false, ranges = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ntlm") == 0)
            kind = HashKind::Ntlm;
        else if (std::strcmp(argv[i], "--build") == 0)
            build = true;
        else if (std::strcmp(argv[i], "--replace") == 0)
            replace = true;
        else if (std::strcmp(argv[i], "--lookups") == 0)
            lookups = true;
        else if (std::strcmp(argv[i], "--ranges") == 0)
            ranges = true;
        else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc)
            chunkBytes = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--cold") == 0 && i + 1 < argc)
            cold = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--compact") == 0 && i + 1 < argc)
            keptBits = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--convert") == 0 && i + 2 < argc)
            exactFile = argv[++i], convertBits = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc)
            SampleFile = argv[++i];
    }
    Report report;
    if (build)
        Build(textFile, indexFile, kind, chunkBytes, replace, keptBits, report);
    if (exactFile)
        Convert(textFile, exactFile, indexFile, convertBits, report);
    if (lookups)
        Lookups(indexFile, kind, report);
    if (ranges)
        Ranges(indexFile, kind, report);
    if (cold > 0)
        Cold(indexFile, cold, report);
    return 0;
}
