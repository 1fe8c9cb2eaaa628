// The least-work settlement of the benchmark (prototype.h).
#include "prototype.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "claims.h"
#include "database.h"
#include "day.h"
#include "digest.h"
#include "group.h"
#include "pending.h"
#include "platform.h"
#include "report_file.h"

namespace gatetally::bench {

namespace {

// Whether transaksi_parkir is a plain table that nothing but the marking
// writes in the claim's transaction: the marking statement's own `alone`.
std::string alone_expression() {
    const std::string_view marking = kMarkingStatement;
    const auto first = marking.find("coalesce((select c.relkind");
    const auto last = marking.find(" as alone", first);
    if (first == std::string_view::npos || last == std::string_view::npos)
        throw std::logic_error("the marking statement has no `alone`");
    return std::string(marking.substr(first, last - first));
}

// Every group of the group statement, numbered in its order (the run's
// IndexNya), with its candidates marked as the run's marking marks them: an
// unsettled payment with a report record of the group's POS and day, the POS
// standing in config_pos_hardware and nama_pos. The records come by group,
// then as a group's file lists them (exit time, then record). The POS test
// is made once a group, and a payment is found by its group's POS and day in
// one hash join: the day of its exit time is the day of the run's window.
std::string marking_statement() {
    std::string groups = kGroupStatement;
    groups.erase(groups.find_last_not_of("; ") + 1);
    return "with groups as (select row_number() over () as index_nya, g.tgl, g.bank_reader_tid "
           "from (" +
           groups +
           ") g where g.tgl is not null), named as (select * from groups g where exists (select 1 "
           "from nama_pos, config_pos_hardware a where nama_pos.id = a.id_pos and a.id_pos = "
           "g.bank_reader_tid and g.bank_reader_tid = nama_pos.id)), marked as (update "
           "transaksi_parkir t set rep_has_settle = 1 from named g where t.rep_has_settle = 0 and "
           "t.rep_content is not null and t.id_pintu_keluar = g.bank_reader_tid and "
           "date(t.waktu_keluar) = g.tgl returning g.index_nya, g.tgl, g.bank_reader_tid, "
           "t.rep_content, t.rep_content <> '' and t.rep_bank <> '9' as carried, t.waktu_keluar) "
           "select index_nya, tgl::text, bank_reader_tid::text, rep_content, carried, " +
           alone_expression() +
           " as alone from marked order by index_nya, waktu_keluar, rep_content";
}

HourMinute local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min};
}

// With GATETALLY_BENCH_STEPS set, the time of each step to standard error.
class Steps {
  public:
    void operator()(const char *step) {
        const auto now = std::chrono::steady_clock::now();
        if (shown_)
            std::fprintf(stderr, "prototype %s %.3f s\n", step,
                         std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

  private:
    bool shown_ = std::getenv("GATETALLY_BENCH_STEPS") != nullptr;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct Group {
    int index = 0;
    std::string pos, day;
    std::vector<std::string> records;
    ReportPlan plan;
    std::string token, pending;
};

// A file written whole under `name`, new, 0640, not flushed.
void write_unflushed(int folder, const std::string &name, const std::string &content) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0)
        throw std::runtime_error("can't create " + name);
    ::fchmod(fd, 0640);
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("can't write " + name);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        throw std::runtime_error("can't close " + name);
}

}  // namespace

void settle_at_once(const std::string &database, const std::string &folder_path,
                    Flushing flushing) {
    Steps steps;
    pqxx::connection connection("dbname=" + database);
    {
        pqxx::nontransaction setup(connection);
        setup.exec(kSessionSetup);
    }
    const platform::Folder folder(folder_path);
    const ClaimsTable table = check_claims_table(connection);
    const std::string identity = database_identity(connection);
    const HourMinute named_at = local_now();
    steps("connected and checked");

    pqxx::work work(connection);
    // Just normalised, the payments to mark are not in the table's statistics
    // yet: the planner, expecting next to none, would take nested loops
    // over hundreds of thousands of rows.
    work.exec0("SET LOCAL enable_nestloop = off");
    work.exec0(kNormalisingStatement);
    steps("normalised");
    std::vector<Group> groups;
    {
        const pqxx::result marked = work.exec(marking_statement());
        if (!marked.empty() && !marked[0]["alone"].as<bool>())
            throw std::runtime_error("transaksi_parkir is not alone: the run would check");
        for (const auto &row : marked) {
            const int index = row["index_nya"].as<int>();
            if (groups.empty() || groups.back().index != index)
                groups.push_back({index, row["bank_reader_tid"].c_str(), row["tgl"].c_str()});
            if (row["carried"].is_null())
                throw std::runtime_error("a record without a bank code");
            if (row["carried"].as<bool>())
                groups.back().records.push_back(row["rep_content"].c_str());
        }
    }
    steps("marked and read");
    const std::string in_folder = folder_record(folder);
    std::vector<std::string> token, pos, day, name, records, total, digest;
    std::vector<RecordedClaim> claims;
    for (Group &group : groups) {
        if (const std::string unfit = unfit_records(group.records); !unfit.empty())
            throw std::runtime_error(unfit);
        const auto parsed = parse_iso_day(group.day);
        if (!parsed)
            throw std::runtime_error("a day the run can't settle: " + group.day);
        group.plan = plan_report(*parsed, named_at, group.index, group.records);
        std::vector<std::string>().swap(group.records);
        group.token = platform::random_hex(kTokenDigits / 2);
        claims.push_back({group.token, group.pos, group.day, group.plan.FileName,
                          static_cast<std::int64_t>(group.plan.records), group.plan.TotAmt,
                          sha256_hex(group.plan.content), in_folder});
        token.push_back(group.token);
        pos.push_back(group.pos);
        day.push_back(group.day);
        name.push_back(group.plan.FileName);
        records.push_back(std::to_string(group.plan.records));
        total.push_back(std::to_string(group.plan.TotAmt));
        digest.push_back(claims.back().content_sha256);
    }
    steps("planned");
    work.exec_params0(record_claims_statement(table), text_array(token), text_array(pos),
                      text_array(day), text_array(name), text_array(records), text_array(total),
                      text_array(digest), in_folder);
    std::string problem;
    std::size_t failed = 0;
    const ClaimTransaction transaction = read_back_claims(work, table, claims, problem, failed);
    if (!problem.empty())
        throw std::runtime_error(problem);
    for (Group &group : groups)
        group.pending =
            pending_name(group.plan.FileName, identity, group.token, transaction.piece());

    steps("claims recorded and read back");
    if (flushing == Flushing::per_file) {
        platform::NewFiles files(folder);
        for (Group &group : groups) {
            files.add(group.pending, group.plan.content);
            std::string().swap(group.plan.content);
        }
        files.flush();
        platform::flush_folder(folder);
    } else {
        const int fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("can't open the report folder");
        for (Group &group : groups) {
            write_unflushed(fd, group.pending, group.plan.content);
            std::string().swap(group.plan.content);
        }
        const int synced = ::syncfs(fd);
        ::close(fd);
        if (synced != 0)
            throw std::runtime_error("syncfs failed");
    }
    steps("files written and flushed");
    work.commit();
    steps("committed");

    std::vector<std::string> from;
    for (const Group &group : groups)
        from.push_back(platform::file_identity(folder, group.pending).value_or(std::string()));
    record_placed(connection, table, token, from);
    steps("placing recorded");
    for (const Group &group : groups)
        if (!platform::rename_without_replacing(folder, group.pending, group.plan.FileName))
            throw std::runtime_error(group.plan.FileName + " is taken");
    platform::flush_folder(folder);
    steps("named and flushed");
}

}  // namespace gatetally::bench
