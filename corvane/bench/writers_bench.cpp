// Throughput of the five writers for 1,000, 100,000 and 1,000,000 records,
// each beside one plain sequential write of the same number of bytes in the
// same run, and CrcMyFile beside zlib's crc32 over the same bytes in memory
// and a plain read of the file. Prints a summary table at the end; the
// figure of a writer is its time divided by the plain write's over the same
// iterations, the median of three repetitions.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "frame.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

// A caller's report list of `count` copies of one record.
struct List {
    List(const std::string &record, size_t count) : line(record), pointers(count, line.c_str()) {
        report = {static_cast<int32_t>(count), pointers.data()};
    }
    std::string line;
    std::vector<const char *> pointers;
    CorvaneReport report{};
};

struct Layout {
    const char *name;
    const char *folder;
    double target;
    std::string record;
    std::function<int32_t(const CorvaneReport *)> call;
};

std::string with_field(std::string record, size_t first, const std::string &field) {
    record.replace(first - 1, field.size(), field);
    return record;
}

const std::string kMandiri =
    "603298400000020200020D706E81641A1C0123456701200A000000DBC00B00160517215543220B00008F03034CB"
    "741";

std::vector<Layout> layouts() {
    std::vector<Layout> l;
    l.push_back({"BNI", "SettlementBNI", 2.5, std::string(202, 'B'), [](const CorvaneReport *r) {
                     return Generate_Settlement_BNI("012345678912345", "01234567", "20171201",
                                                    "125959", r);
                 }});
    l.push_back({"Mandiri", "SettlementMANDIRI", 1.5, kMandiri, [](const CorvaneReport *r) {
                     return Generate_Settlement_MANDIRI("0003", "0002", "01234567", "221020182048",
                                                        "221020182048", r);
                 }});
    l.push_back({"BRI", "SettlementBRI", 1.5, with_field(std::string(77, '7'), 29, "00000001"),
                 [](const CorvaneReport *r) {
                     return Generate_Settlement_BRI("808147", "000001987110004", "20180828144519",
                                                    "01", r);
                 }});
    l.push_back({"BCA", "SettlementBCA", 1.5, with_field(std::string(185, '5'), 47, "0000000010"),
                 [](const CorvaneReport *r) {
                     return Generate_Settlement_BCA("20181030", "EPC00001", "001", "103011", r);
                 }});
    l.push_back({"multi-bank", "SettlementSingle", 1.5,
                 with_field(with_field(std::string(457, 'S'), 1, "0"), 450, "000003E8"),
                 [](const CorvaneReport *r) {
                     int64_t n = r->count;
                     return Generate_Settlement_Single("07", "LOC", "201810301030", "201810301031",
                                                       "1", n, n * 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, r, nullptr, 0);
                 }});
    return l;
}

// Largest file in a folder tree: the writer's data file.
fs::path data_file(const char *folder) {
    fs::path best;
    for (const auto &e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && (best.empty() || e.file_size() > fs::file_size(best)))
            best = e.path();
    return best;
}

void plain_write(const fs::path &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "plain write failed\n");
        std::exit(1);
    }
}

std::string read_whole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds of a callable, by the steady clock.
template <typename F>
double timed(F &&f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The files in a writer's folder tree; its folders stay, as they do between
// the calls of a day.
void remove_files(const char *folder) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file())
            files.push_back(e.path());
    for (const auto &f : files)
        fs::remove(f);
}

// One writer and the plain write of its output size, taking turns within each
// iteration so that both meet the same state of the machine. Each writes a
// file that does not exist yet into a folder that does; before each, the
// previous output is removed and, for outputs past a few megabytes, the dirty
// pages are written out (outside the timing), so that neither pays for the
// other's writeback.
void register_writer(const Layout &layout, size_t records) {
    benchmark::RegisterBenchmark(
        (std::string(layout.name) + "/" + std::to_string(records)).c_str(),
        [layout, records](benchmark::State &state) {
            const auto list = std::make_unique<List>(layout.record, records);
            const fs::path plain = "plain.bin";
            std::string content;
            double writer_s = 0, plain_s = 0;
            bool ok = true;
            auto settle_down = [&] {
                remove_files(layout.folder);
                fs::remove(plain);
                if (content.size() > (size_t{8} << 20))
                    ::sync();
            };
            for (auto _ : state) {
                settle_down();
                const double w = timed([&] { ok = layout.call(&list->report) == 0 && ok; });
                if (content.empty())
                    content.assign(fs::file_size(data_file(layout.folder)), 'x');
                settle_down();
                const double p = timed([&] { plain_write(plain, content); });
                writer_s += w;
                plain_s += p;
                state.SetIterationTime(w + p);
            }
            settle_down();
            fs::remove_all(layout.folder);
            if (!ok) {
                state.SkipWithError("the writer returned a failure");
                return;
            }
            const double n = static_cast<double>(state.iterations());
            state.counters["bytes"] = static_cast<double>(content.size());
            state.counters["writer_s"] = writer_s / n;
            state.counters["plain_s"] = plain_s / n;
            state.counters["ratio"] = writer_s / plain_s;
        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3)
        ->UseManualTime();
}

void register_crc(size_t megabytes) {
    const std::string size = std::to_string(megabytes) + "MB";
    const fs::path file = "crc-" + size + ".bin";
    auto make = [file, megabytes] {
        if (fs::exists(file))
            return;
        std::string bytes(megabytes << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 2654435761u >> 13);
        plain_write(file, bytes);
    };
    benchmark::RegisterBenchmark(
        ("CrcMyFile/" + size).c_str(),
        [file, make, megabytes](benchmark::State &state) {
            make();
            uint32_t crc = 0;
            for (auto _ : state)
                corvane::CrcMyFile(file, crc);
            benchmark::DoNotOptimize(crc);
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabytes << 20));
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        ("zlib-crc32-memory/" + size).c_str(),
        [file, make, megabytes](benchmark::State &state) {
            make();
            const std::string bytes = read_whole(file);
            uLong crc = 0;
            for (auto _ : state)
                crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()),
                            static_cast<uInt>(bytes.size()));
            benchmark::DoNotOptimize(crc);
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabytes << 20));
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        ("plain-read/" + size).c_str(),
        [file, make, megabytes](benchmark::State &state) {
            make();
            std::vector<char> buf(1 << 16);
            size_t total = 0;
            for (auto _ : state) {
                std::FILE *f = std::fopen(file.c_str(), "rb");
                size_t n;
                while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
                    total += n;
                std::fclose(f);
            }
            benchmark::DoNotOptimize(total);
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabytes << 20));
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
    // Everything is written into a private folder that is removed at the end.
    std::string folder = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)
        return 1;
    fs::current_path(folder);

    std::vector<size_t> sizes = {1000, 100000, 1000000};
    if (const char *quick = std::getenv("CORVANE_BENCH_QUICK"); quick && *quick == '1')
        sizes = {1000};
    const auto all = layouts();
    for (const auto &layout : all)
        for (size_t n : sizes)
            register_writer(layout, n);
    register_crc(1);
    register_crc(64);

    benchmark::Initialize(&argc, argv);
    bench::Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &s = reporter.seconds;
    auto ratios = reporter.median_by("ratio");
    std::printf(
        "\n| layout | records | output MB | writer MB/s | plain write MB/s | ratio | target |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto &layout : all) {
        for (size_t n : sizes) {
            const std::string name = std::string(layout.name) + "/" + std::to_string(n);
            if (!ratios.count(name))
                continue;
            const auto &k = ratios[name];
            const double mb = k.at("bytes") / 1e6;
            std::printf("| %s | %zu | %.1f | %.0f | %.0f | %.2f | <= %.1f |\n", layout.name, n, mb,
                        mb / k.at("writer_s"), mb / k.at("plain_s"), k.at("ratio"), layout.target);
        }
    }
    std::printf("\n| CRC-32 of | CrcMyFile MB/s | zlib crc32 in memory MB/s | plain read MB/s |\n");
    std::printf("|---|---:|---:|---:|\n");
    for (const char *size : {"1MB", "64MB"}) {
        const std::string k = size;
        if (!s.count("CrcMyFile/" + k))
            continue;
        const double mb = k == "1MB" ? 1.048576 : 67.108864;
        std::printf("| %s file | %.0f | %.0f | %.0f |\n", size, mb / s["CrcMyFile/" + k],
                    mb / s["zlib-crc32-memory/" + k], mb / s["plain-read/" + k]);
    }
    std::error_code ec;
    fs::current_path("/");
    fs::remove_all(folder, ec);
    return 0;
}
