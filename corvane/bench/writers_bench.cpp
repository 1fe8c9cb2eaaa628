// Throughput of the five writers for 1,000, 100,000 and 1,000,000 records,
// each beside one plain sequential write of the same number of bytes in the
// same run, and CrcMyFile beside zlib's crc32 over the same bytes in memory
// and a plain read of the file. Prints a summary table at the end; the
// figure of a writer is its time divided by the plain write's, the fastest of
// three repetitions of each.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

void register_writer(const Layout &layout, size_t records) {
    auto list = std::make_shared<std::unique_ptr<List>>();
    auto bytes = std::make_shared<uintmax_t>(0);
    const std::string size = std::to_string(records);
    benchmark::RegisterBenchmark(
        (std::string(layout.name) + "/writer/" + size).c_str(),
        [layout, records, list, bytes](benchmark::State &state) {
            *list = std::make_unique<List>(layout.record, records);
            ::sync();  // start without dirty pages of the benchmark before
            bool ok = true;
            for (auto _ : state)
                ok = layout.call(&(*list)->report) == 0 && ok;
            list->reset();
            if (!ok) {
                state.SkipWithError("the writer returned a failure");
                return;
            }
            *bytes = fs::file_size(data_file(layout.folder));
            state.SetBytesProcessed(static_cast<int64_t>(*bytes * state.iterations()));
        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (std::string(layout.name) + "/plain/" + size).c_str(),
        [layout, bytes](benchmark::State &state) {
            if (*bytes == 0) {
                state.SkipWithError("no writer output to compare with");
                return;
            }
            const std::string content(*bytes, 'x');
            const fs::path path = "plain.bin";
            ::sync();
            for (auto _ : state)
                plain_write(path, content);
            state.SetBytesProcessed(static_cast<int64_t>(*bytes * state.iterations()));
            fs::remove(path);
            fs::remove_all(layout.folder);
        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3)
        ->UseRealTime();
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
    corvane::bench::Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &s = reporter.seconds;
    auto &c = reporter.counters;
    std::printf(
        "\n| layout | records | output MB | writer MB/s | plain write MB/s | ratio | target |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto &layout : all) {
        for (size_t n : sizes) {
            const std::string w = std::string(layout.name) + "/writer/" + std::to_string(n);
            const std::string p = std::string(layout.name) + "/plain/" + std::to_string(n);
            if (!s.count(w) || !s.count(p))
                continue;
            const double mb = c[w]["bytes_per_second"] * s[w] / 1e6;
            std::printf("| %s | %zu | %.1f | %.0f | %.0f | %.2f | <= %.1f |\n", layout.name, n, mb,
                        mb / s[w], mb / s[p], s[w] / s[p], layout.target);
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
