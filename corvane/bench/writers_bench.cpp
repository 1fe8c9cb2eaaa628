// Throughput of the five writers for 1,000, 100,000 and 1,000,000 records,
// each beside a plain sequential write of the same number of bytes in the
// same run: once as it is left in the page cache, once flushed to disk
// (fsync), which is the floor of a settlement file that must be durable. The
// writer's own figure is taken both ways too: as the export returns, and with
// an fsync of its data file after it, so that the flushed figures mean the
// same whether or not the export flushes by itself.
//
// With CORVANE_BENCH_BEFORE naming another build of the shared library
// (scripts/bench --before REV), that library's writers take their turn in
// the same iterations, flushed the same way: the before and after figures of
// a change, side by side in one run.
//
// Mandiri and BRI also take two more turns, each followed by the same fsync
// as the writer's: the plain write of the writer's bytes with the durable
// steps of a call (least_work.h), and the least-work prototype of the writer,
// whose file is checked byte for byte against the writer's.
//
// Prints a summary table at the end; each figure is a ratio of times over the
// same iterations, the median of three repetitions.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "frame.h"
#include "least_work.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

// The five exports of one build of the library.
struct Exports {
    decltype(&Generate_Settlement_BNI) bni = nullptr;
    decltype(&Generate_Settlement_MANDIRI) mandiri = nullptr;
    decltype(&Generate_Settlement_BRI) bri = nullptr;
    decltype(&Generate_Settlement_BCA) bca = nullptr;
    decltype(&Generate_Settlement_Single) single = nullptr;
};

const Exports kLinked = {Generate_Settlement_BNI, Generate_Settlement_MANDIRI,
                         Generate_Settlement_BRI, Generate_Settlement_BCA,
                         Generate_Settlement_Single};

// The library named by CORVANE_BENCH_BEFORE, loaded beside the linked one;
// nullptr when none is named. Exits when it can't be loaded.
const Exports *before_library() {
    static const Exports *before = []() -> const Exports * {
        const char *path = std::getenv("CORVANE_BENCH_BEFORE");
        if (path == nullptr || *path == '\0')
            return nullptr;
        void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "can't load %s: %s\n", path, dlerror());
            std::exit(1);
        }
        auto *e = new Exports;
        auto bind = [&](auto &function, const char *name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            if (function == nullptr) {
                std::fprintf(stderr, "%s has no %s\n", path, name);
                std::exit(1);
            }
        };
        bind(e->bni, "Generate_Settlement_BNI");
        bind(e->mandiri, "Generate_Settlement_MANDIRI");
        bind(e->bri, "Generate_Settlement_BRI");
        bind(e->bca, "Generate_Settlement_BCA");
        bind(e->single, "Generate_Settlement_Single");
        return e;
    }();
    return before;
}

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
    std::string record;
    std::function<int32_t(const Exports &, const CorvaneReport *)> call;
    // The least-work prototype of the same call; none for the other layouts.
    std::function<bool(const CorvaneReport &)> least_work = nullptr;
    bool marker = false;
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
    l.push_back({"BNI", "SettlementBNI", std::string(202, 'B'),
                 [](const Exports &e, const CorvaneReport *r) {
                     return e.bni("012345678912345", "01234567", "20171201", "125959", r);
                 }});
    l.push_back({"Mandiri", "SettlementMANDIRI", kMandiri,
                 [](const Exports &e, const CorvaneReport *r) {
                     return e.mandiri("0003", "0002", "01234567", "221020182048", "221020182048",
                                      r);
                 },
                 [](const CorvaneReport &r) {
                     return bench::least_work_mandiri("0003", "0002", "01234567", "221020182048",
                                                      "221020182048", r);
                 },
                 true});
    l.push_back({"BRI", "SettlementBRI", with_field(std::string(77, '7'), 29, "00000001"),
                 [](const Exports &e, const CorvaneReport *r) {
                     return e.bri("808147", "000001987110004", "20180828144519", "01", r);
                 },
                 [](const CorvaneReport &r) {
                     return bench::least_work_bri("808147", "000001987110004", "20180828144519",
                                                  "01", r);
                 }});
    l.push_back({"BCA", "SettlementBCA", with_field(std::string(185, '5'), 47, "0000000010"),
                 [](const Exports &e, const CorvaneReport *r) {
                     return e.bca("20181030", "EPC00001", "001", "103011", r);
                 }});
    l.push_back({"multi-bank", "SettlementSingle",
                 with_field(with_field(std::string(457, 'S'), 1, "0"), 450, "000003E8"),
                 [](const Exports &e, const CorvaneReport *r) {
                     int64_t n = r->count;
                     return e.single("07", "LOC", "201810301030", "201810301031", "1", n, n * 1000,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, r, nullptr, 0);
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

[[noreturn]] void give_up(const char *what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// A file's data made durable.
void flush_to_disk(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0)
        give_up("fsync of the writer's file");
}

// One sequential write of the bytes into a new file, flushed to disk when
// asked.
void plain_write(const fs::path &path, const std::string &bytes, bool flushed) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fflush(f) != 0 || (flushed && ::fsync(fileno(f)) != 0) || std::fclose(f) != 0)
        give_up("plain write");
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

// Times of one iteration's turns, in seconds.
struct Turns {
    double writer = 0, writer_flushed = 0;  // the export; the export and an fsync
    double before = 0, before_flushed = 0;  // the same for the library named to compare
    double plain = 0, plain_flushed = 0;    // a plain write of the same bytes; with an fsync
    double steps = 0;                       // the plain write with the durable steps of a call
    double least_work = 0;                  // the least-work prototype and an fsync

    void add(const Turns &t) {
        writer += t.writer, writer_flushed += t.writer_flushed;
        before += t.before, before_flushed += t.before_flushed;
        plain += t.plain, plain_flushed += t.plain_flushed;
        steps += t.steps, least_work += t.least_work;
    }
    double sum() const {
        return writer_flushed + before_flushed + plain + plain_flushed + steps + least_work;
    }
};

std::string read_file(const fs::path &path) {
    std::string bytes(fs::file_size(path), '\0');
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0)
        give_up("reading the writer's file");
    return bytes;
}

// The turns of a layout with a least-work prototype, each after
// settle_down(): the plain write of `content` with the call's durable steps,
// then the prototype, which is followed by the same fsync as the writer. With
// `expected` (the writer's file, `name` in its daily folder), the prototype's
// file must hold it byte for byte, beside its marker where the layout has one.
template <typename Settle>
void floor_turns(const Layout &layout, const CorvaneReport &report, const std::string &content,
                 const fs::path &name, const std::string &expected, Settle &&settle_down,
                 Turns &t) {
    settle_down();
    t.steps = timed([&] {
        if (!bench::durable_plain(layout.folder, name.string(), layout.marker, content))
            give_up("plain write with the durable steps");
    });
    settle_down();
    t.least_work = timed([&] {
        if (!layout.least_work(report))
            give_up("least-work prototype");
    });
    const fs::path written = data_file(layout.folder);
    t.least_work += timed([&] { flush_to_disk(written); });
    if (expected.empty())
        return;
    const fs::path file = data_file(layout.folder);
    const fs::path marker = fs::path(file).replace_extension(".ok");
    if (file.filename() != name || read_file(file) != expected ||
        fs::exists(marker) != layout.marker)
        give_up("the prototype's file is not the writer's; check");
}

// One writer, the library named to compare and the plain writes of its
// output size take turns within each iteration, so that all meet the same
// state of the machine. Each writes a file that does not exist yet into a
// folder that does; before each turn the previous output is removed and, for
// outputs past a few megabytes, the dirty pages are written out (outside the
// timing), so that no turn pays for another's writeback.
void register_writer(const Layout &layout, size_t records) {
    benchmark::RegisterBenchmark(
        (std::string(layout.name) + "/" + std::to_string(records)).c_str(),
        [layout, records](benchmark::State &state) {
            const auto list = std::make_unique<List>(layout.record, records);
            const Exports *before = before_library();
            const fs::path plain = "plain.bin";
            std::string content, expected;  // as many bytes as the writer's file; the file
            fs::path name;                  // the writer's data file in its daily folder
            Turns total;
            bool ok = true;
            auto settle_down = [&] {
                remove_files(layout.folder);
                fs::remove(plain);
                if (content.size() > (size_t{8} << 20))
                    ::sync();
            };
            // The export of one library, then an fsync of its data file.
            auto writer_turn = [&](const Exports &exports, double &unflushed, double &flushed) {
                settle_down();
                const auto begin = std::chrono::steady_clock::now();
                ok = layout.call(exports, &list->report) == 0 && ok;
                unflushed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                const fs::path file = data_file(layout.folder);
                flushed = unflushed + timed([&] { flush_to_disk(file); });
                if (content.empty()) {
                    content.assign(fs::file_size(file), 'x');
                    name = file.filename();
                    if (layout.least_work)
                        expected = read_file(file);
                }
            };
            for (auto _ : state) {
                Turns t;
                writer_turn(kLinked, t.writer, t.writer_flushed);
                settle_down();
                t.plain_flushed = timed([&] { plain_write(plain, content, true); });
                if (before != nullptr)
                    writer_turn(*before, t.before, t.before_flushed);
                settle_down();
                t.plain = timed([&] { plain_write(plain, content, false); });
                if (layout.least_work) {
                    floor_turns(layout, list->report, content, name, expected, settle_down, t);
                    expected.clear();  // checked once
                }
                total.add(t);
                state.SetIterationTime(t.sum());
            }
            settle_down();
            fs::remove_all(layout.folder);
            if (!ok) {
                state.SkipWithError("the writer returned a failure");
                return;
            }
            const double n = static_cast<double>(state.iterations());
            state.counters["bytes"] = static_cast<double>(content.size());
            state.counters["writer_s"] = total.writer / n;
            state.counters["plain_s"] = total.plain / n;
            state.counters["flushed_writer_s"] = total.writer_flushed / n;
            state.counters["flushed_plain_s"] = total.plain_flushed / n;
            state.counters["ratio"] = total.writer / total.plain;
            state.counters["flushed_ratio"] = total.writer_flushed / total.plain_flushed;
            if (layout.least_work) {
                state.counters["steps_ratio"] = total.steps / total.plain_flushed;
                state.counters["least_work_ratio"] = total.least_work / total.plain_flushed;
            }
            if (before != nullptr) {
                state.counters["flushed_before_s"] = total.before_flushed / n;
                state.counters["before_flushed_ratio"] = total.before_flushed / total.plain_flushed;
                state.counters["before_ratio"] = total.before / total.plain;
            }
        })
        ->Unit(benchmark::kMillisecond)
        // Each repetition sums its turns over several iterations, also for a
        // million records, whose one iteration alone moved by half or more
        // with the machine's other work.
        ->MinTime(records >= 1000000 ? 4.0 : 2.0)
        ->Repetitions(3)
        ->UseManualTime();
}

// The layouts with a least-work prototype: each figure over the flushed plain
// write, the median of its own three repetitions.
void print_floor_table(const bench::Collecting &reporter, const std::vector<Layout> &all,
                       const std::vector<size_t> &sizes) {
    const auto plain = reporter.median_by("flushed_plain_s");
    const auto steps = reporter.median_by("steps_ratio");
    const auto least = reporter.median_by("least_work_ratio");
    const auto writer = reporter.median_by("flushed_ratio");
    std::printf(
        "\n| layout | records | plain write + fsync, ms | plain write + the call's durable "
        "steps | least-work prototype | writer |\n|---|---:|---:|---:|---:|---:|\n");
    for (const auto &layout : all) {
        for (size_t n : sizes) {
            const std::string name = std::string(layout.name) + "/" + std::to_string(n);
            if (!layout.least_work || !steps.count(name) || !least.count(name))
                continue;
            std::printf("| %s | %zu | %.1f | %.2f | %.2f | %.2f |\n", layout.name, n,
                        plain.at(name).at("flushed_plain_s") * 1e3,
                        steps.at(name).at("steps_ratio"), least.at(name).at("least_work_ratio"),
                        writer.at(name).at("flushed_ratio"));
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    before_library();  // fails early when the library to compare can't be loaded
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

    benchmark::Initialize(&argc, argv);
    bench::Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Each ratio is the median of its own three repetitions.
    const auto flushed = reporter.median_by("flushed_ratio");
    const auto unflushed = reporter.median_by("ratio");
    const auto before = reporter.median_by("before_flushed_ratio");
    const bool compared = before_library() != nullptr;
    std::printf(
        "\n| layout | records | output MB | flushed plain write MB/s | flushed writer MB/s |"
        "%s writer + fsync / plain write + fsync | writer / plain write, unflushed |\n",
        compared ? " before: writer + fsync / plain write + fsync | after:" : "");
    std::printf("|---|---:|---:|---:|---:|%s---:|---:|\n", compared ? "---:|" : "");
    for (const auto &layout : all) {
        for (size_t n : sizes) {
            const std::string name = std::string(layout.name) + "/" + std::to_string(n);
            if (!flushed.count(name) || !unflushed.count(name))
                continue;
            const auto &k = flushed.at(name);
            const double mb = k.at("bytes") / 1e6;
            std::printf("| %s | %zu | %.1f | %.0f | %.0f |", layout.name, n, mb,
                        mb / k.at("flushed_plain_s"), mb / k.at("flushed_writer_s"));
            if (compared)
                std::printf(" %.2f |",
                            before.count(name) ? before.at(name).at("before_flushed_ratio") : 0.0);
            std::printf(" %.2f | %.2f |\n", k.at("flushed_ratio"), unflushed.at(name).at("ratio"));
        }
    }
    print_floor_table(reporter, all, sizes);
    std::error_code ec;
    fs::current_path("/");
    fs::remove_all(folder, ec);
    return 0;
}
