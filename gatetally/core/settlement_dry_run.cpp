// A dry run: the steps of a run in one transaction that is never committed,
// and the plan of each group (its payments, records, total and file name, or
// why a run skips it) as the run's own claim would make it.
#include <optional>
#include <vector>

#include "claims.h"
#include "database.h"
#include "day_candidates.h"
#include "environment.h"
#include "group.h"
#include "group_rows.h"
#include "platform.h"
#include "printable.h"
#include "reopened.h"
#include "report_file.h"
#include "rights.h"
#include "settlement_internal.h"

namespace gatetally {

PlannedGroup Settlement::Impl::plan(pqxx::transaction_base &work, const GroupRow &group,
                                    DryRunDay &candidates, const platform::Folder *folder) {
    PlannedGroup planned;
    planned.pos = group.PosNya;
    if (!group.has_day) {
        planned.problem = without_exit_time_reason(group) + ": a run skips this group";
        return planned;
    }
    planned.day = group.tgl;
    if (!group.day) {
        planned.problem = unusable_day_reason(group.tgl) + ": a run skips this group";
        return planned;
    }
    // The run's own claim, in the dry run's transaction: the same payments,
    // the same records in the same order, so the same file.
    const Day &day = *group.day;
    if (!candidates.day || candidates.day->first != day)
        candidates.day.emplace(day, candidates.stream.take(day));
    const auto times = candidates.day->second.find(group.PosNya);
    GroupJob job{group.IndexNya,
                 day,
                 group.PosNya,
                 {},
                 times == candidates.day->second.end() ? "{}" : times->second,
                 {},
                 {},
                 {},
                 {}};
    leave_out(job, group.reopened);
    const MarkedGroup marked = mark_group(work, job);
    planned.payments = marked.payments;
    planned.records = marked.StrConten.size();
    if (!marked.unfit.empty()) {
        // A group that a run skips for its own records: nothing of it is
        // marked or written.
        planned.problem = marked.unfit + ": a run skips this group";
        return planned;
    }
    const ReportPlan report = plan_report(day, clock(), group.IndexNya, marked.StrConten);
    planned.total = report.TotAmt;
    planned.file_name = report.FileName;
    if (group.reopened.payments > 0 && !group.reopened.resend)
        planned.left = reopened_reason(group.reopened) + ": a run settles the rest";
    // A name taken in the report folder makes a run skip the group now.
    if (folder != nullptr)
        if (auto taken = final_name_taken(*folder, report.FileName))
            planned.problem = *taken + ": a run skips this group";
    return planned;
}

std::vector<PlannedGroup> Settlement::Impl::dry_run(const RunPaths &paths, RunObserver &observer) {
    // The run's settings, although the dry run uses only some of them.
    if (const auto problem = environment_problem())
        throw RunError(*problem);
    take_expired_wait();
    connect(paths, observer);
    // The run lock, as a run takes it: no run changes the rows meanwhile.
    lock_run();
    const ServerWait wait(*connection, "an answer of the database");
    check_rights(*connection);
    const ClaimsTable claims = check_claims_table(*connection);
    prepare_run_statements(*connection);
    // Everything in one transaction that is never committed: the rows are
    // as they were when it ends, whatever happens in between.
    pqxx::work work(*connection);
    work.exec(kNormalisingStatement);
    GroupRows rows = read_group_rows(work.exec(kGroupStatement));
    count_without_exit_time(work, rows);
    look_up_reopened(work, claims, rows, resend_reopened);
    std::vector<PlannedGroup> planned;
    DryRunDay candidates{
        CandidateStream(
            rows.groups_of_day, [&](const std::string &sql) { return work.exec(sql); }, false),
        std::nullopt};
    std::optional<platform::Folder> folder;
    if (report_folder_exists(paths.report_dir))
        folder.emplace(paths.report_dir);
    for (const auto &group : rows.groups) {
        planned.push_back(plan(work, group, candidates, folder ? &*folder : nullptr));
        // Payments set back: named as a run names them, left or sent again.
        const Reopened &reopened = group.reopened;
        if (reopened.payments > 0 && (!reopened.resend || planned.back().problem.empty()))
            observer.warning(
                reopened_warning("POS " + printable(group.PosNya) + ", day " + day_shown(group),
                                 reopened, planned.back().file_name, true));
    }
    work.abort();
    if (!report_folder_exists(paths.report_dir))
        observer.warning("warning: " + missing_report_folder(paths.report_dir) +
                         ": a run would stop at its start");
    return planned;
}

}  // namespace gatetally
