// The connection to the parking database and the statements of a run.
#pragma once

#include <pqxx/pqxx>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_types.h"
#include "server_file.h"

namespace gatetally {

// Sets never-classified card payments to unsettled.
inline constexpr const char *kNormalisingStatement =
    "UPDATE TRANSAKSI_PARKIR SET REP_HAS_SETTLE =0 WHERE REP_HAS_SETTLE IS NULL AND CARA_BAYAR =3";

// One row per (day, POS) of unsettled card payments, ordered by day.
inline constexpr const char *kGroupStatement =
    "select date(waktu_keluar) as tgl,sum(bayar_keluar) as nom,count(no_pol)as jml, b.id_pos as "
    "bank_reader_tid from transaksi_parkir a, config_pos_hardware b  where cara_bayar=3  and "
    "rep_bank <> '9'  and a.rep_has_settle =0  and bayar_keluar > 0  and id_pintu_keluar = "
    "b.id_pos  group by date(waktu_keluar), id_pos  order by date(waktu_keluar);";

// Marks the unsettled payments of one exit gate and day that have a report
// record, provided the POS stands in config_pos_hardware and nama_pos, and
// returns each one's record, whether it goes into the report file (a record
// that is not empty, of a bank other than '9'; false for an empty record or
// one of bank '9', which are marked without a line; NULL for a record that
// is not empty and has no bank code at all, which the detail selection's
// rep_bank <> '9' never takes into a file) and the (sub)transaction that
// marked it, for the check of kMarkedCheckStatement. It marks only those
// among the row versions that the candidate statement found for the day and
// POS, reached by their ctid (a TID scan: no index is needed): a payment
// that arrives after the candidates were read, or that is changed after it
// (the changed version has a ctid of its own), is left for the next run. The
// records come in the order of their exit times (then their texts), whatever
// order the rows stand in: the first one, which names the file, is the same
// for the run and the dry run, and a file lists its payments as they left.
// Each row also tells `alone` (false when in doubt): whether
// transaksi_parkir is a plain table without rules, child tables or triggers
// (but those of foreign keys and deferred unique constraints that only
// check), so that nothing but the marking itself can have written rows of it
// in the claim's (sub)transaction. The catalogs are read in the statement's
// snapshot, taken once the statement holds its lock on the table, which
// keeps triggers and rules from being added or dropped until the claim ends.
//   $1 exit gate as the group gave it, $2 first day, $3 following day,
//   $4 the POS identifier trimmed, $5 the candidates' ctids (array text). $1
//   to $4 sent untyped: the server takes each parameter's type from its
//   column, so integer and text POS columns work. $6 the digests
//   (kRecordDigestOfContent) of records whose payments are left unsettled,
//   set back after they went into a file (reopened.h); "{}" leaves out none.
inline constexpr const char *kMarkingStatement =
    "with marked as (update transaksi_parkir set rep_has_settle = 1  where rep_has_settle = 0  and "
    "rep_content is not null and id_pintu_keluar = $1 and waktu_keluar >= $2 and waktu_keluar < $3 "
    "and ctid = any($5::tid[]) and (cardinality($6::text[]) = 0 or not "
    "encode(sha256(convert_to(rep_content, getdatabaseencoding())), 'hex') = any($6::text[])) "
    "and exists (select 1 from nama_pos, config_pos_hardware a  where "
    "nama_pos.id= a.id_pos  and a.id_pos = $4 and transaksi_parkir.id_pintu_keluar = nama_pos.id) "
    "returning rep_content, rep_content <>'' and rep_bank <> '9' as carried, waktu_keluar, "
    "xmin::text as claimed_by) select rep_content, carried, claimed_by, coalesce((select c.relkind "
    "= 'r' and not c.relhassubclass and not exists (select 1 from pg_rewrite r where r.ev_class = "
    "c.oid) and not exists (select 1 from pg_trigger t join pg_proc p on p.oid = t.tgfoid where "
    "t.tgrelid = c.oid and not (p.pronamespace = 'pg_catalog'::regnamespace and p.proname in "
    "('RI_FKey_check_ins', 'RI_FKey_check_upd', 'RI_FKey_noaction_del', 'RI_FKey_noaction_upd', "
    "'RI_FKey_restrict_del', 'RI_FKey_restrict_upd', 'unique_key_recheck'))) from pg_class c where "
    "c.oid = 'transaksi_parkir'::regclass), false) as alone from marked order by waktu_keluar, "
    "rep_content";

// The payments of one exit gate and day as the database holds them once a
// claim has marked them: every row of the window that the claim's
// (sub)transaction set settled, whatever else (a trigger, a rule) did to
// the rows meanwhile, with its record and whether it goes into the file as
// the marking statement decides it. $1 to $3 as for the marking statement,
// $4 the claimed_by it returned. Without an index on the exit time it reads
// the whole table; it runs only when the marking found the table not
// `alone`: otherwise the rows the marking returned are all that the claim
// wrote, as they stand.
inline constexpr const char *kMarkedCheckStatement =
    "select rep_content, rep_content <>'' and rep_bank <> '9' as carried from transaksi_parkir "
    "where rep_has_settle = 1 and id_pintu_keluar = $1 and waktu_keluar >= $2 and waktu_keluar < "
    "$3 and xmin = $4::xid";

// The candidates of every day, read in one pass over the table whatever its
// indexes: the row version (ctid) of every unsettled payment with a report
// record and an exit time, with its day and its POS as the group statement
// gives it (every payment the marking statement could mark), by day in the
// group statement's order. Read through the cursor kCandidatesCursor a chunk
// at a time (kCandidatesFetch), so that the run holds only the days in
// progress.
inline constexpr const char *kCandidatesStatement =
    "select date(a.waktu_keluar)::text as tgl, b.id_pos as bank_reader_tid, a.ctid::text as row "
    "from transaksi_parkir a, config_pos_hardware b where a.rep_has_settle = 0 and a.rep_content "
    "is not null and a.id_pintu_keluar = b.id_pos and a.waktu_keluar is not null order by "
    "date(a.waktu_keluar)";
inline constexpr const char *kCandidatesCursor = "gatetally_candidates";
inline constexpr const char *kCandidatesFetch = "fetch forward 20000 from gatetally_candidates";

// The key of the session advisory lock that a run holds for its whole
// length, so that runs never overlap, whichever computer starts them: the
// bytes of "GATETALY".
inline constexpr long long kRunLockKey = 0x4741544554414C59;

// Why a group's marking found none of its payments: of its unsettled
// payments in the day window how many there are and how many have a report
// record, and whether its POS (trimmed) stands in both config_pos_hardware
// and nama_pos. Parameters as for the marking statement ($1 to $4).
inline constexpr const char *kNothingMarkedStatement =
    "select count(*) as payments, count(rep_content) as with_record, exists (select 1 from "
    "nama_pos, config_pos_hardware a where nama_pos.id = a.id_pos and a.id_pos = $4) as named "
    "from transaksi_parkir where rep_has_settle = 0 and id_pintu_keluar = $1 and waktu_keluar >= "
    "$2 and waktu_keluar < $3";

// The key of the shared advisory lock that each connection claiming groups
// for a run holds as long as its session lasts, "GATETALW". The run lock is
// held by the run's own connection, so a run that ends (killed, its
// computer stopped) may leave a claiming session behind for a moment, its
// commit on the way; the next run waits for such sessions before it looks
// at the report folder.
inline constexpr long long kClaimsLockKey = 0x4741544554414C57;

// Day texts come back as YYYY-MM-DD whatever the server's DateStyle, and
// every transaction of the session is read committed, may write and is not
// deferrable, whatever the server, the database, the role or PGOPTIONS give
// as their defaults: the claims rely on each statement seeing what other
// sessions committed before it (a serializable or repeatable read claim
// would be refused at its commit whenever another session touched the same
// rows, a read-only one at its first mark).
inline constexpr const char *kSessionSetup =
    "SET datestyle = ISO; SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ "
    "COMMITTED, READ WRITE, NOT DEFERRABLE";

// Whom the tool connects as and where. By default the server file's host,
// password, database name and port; a connection string (key=value pairs, a
// postgresql:// URI or service=NAME) replaces the server file entirely.
struct ConnectionSettings {
    ServerSettings server;                // used without a conninfo
    std::optional<std::string> conninfo;  // none: the server file; empty: the environment
    std::optional<std::string> user;      // unset: PGUSER, else "postgres"
};

// The settings a run, a set-up or an audit connects with: the conninfo of
// `paths`, else its server file, read here (its warnings, such as rights
// that let others read it, go to `observer`; its errors name the file as
// the operator knows it, server_file_name).
ConnectionSettings connection_settings(const RunPaths &paths, RunObserver &observer);

// The user name to connect as with the server file: the given one, else
// PGUSER when it is set and not empty, else "postgres".
std::string connection_user(const std::optional<std::string> &user);

// libpq keywords with their values, in the order they are passed.
using Keywords = std::vector<std::pair<std::string, std::string>>;

// How long a network that falls silent (no answer, no FIN, no RST) may keep
// a connection waiting before it counts as broken, unless
// GATETALLY_NETWORK_TIMEOUT says otherwise: TCP keepalives probe an idle
// connection, and data the server has not acknowledged within the limit
// ends it (tcp_user_timeout).
inline constexpr int kNetworkTimeoutSeconds = 30;
inline constexpr int kLongestNetworkTimeout = 3600;

// The libpq keywords that bound a silent network for seconds S (S from
// GATETALLY_NETWORK_TIMEOUT, else kNetworkTimeoutSeconds; 0 passes none):
// keepalives_idle S/3, keepalives_interval S/6 (each at least 1),
// keepalives_count 4, tcp_user_timeout S * 1000 (milliseconds); for S = 30:
// 10, 5, 4 and 30000. A keyword that the connection string sets wins over
// these (it comes after them), and one that the service file sets (the
// service the string names, else PGSERVICE's) is left out, so that the
// service's value counts. Throws RunError for an unusable
// GATETALLY_NETWORK_TIMEOUT.
Keywords network_keywords(const ConnectionSettings &settings);

// The keywords that the section `service` of the service file sets, found as
// libpq finds them: PGSERVICEFILE, else ~/.pg_service.conf; when the service
// is not there, pg_service.conf in PGSYSCONFDIR, else in the system's folder
// (/etc/postgresql-common). Empty when there is no such service.
std::vector<std::string> service_keywords(const std::string &service);

// Opens the libpq connection from keyword/value arrays. It opens only once:
// a connection that broke is not silently reopened by the client library, the
// next run opens a new one from the server file it has just read.
class ParameterPolicy : public pqxx::connectionpolicy {
  public:
    ParameterPolicy(const ConnectionSettings &settings, Keywords network);
    handle do_startconnect(handle orig) override;
    handle opened() const { return opened_handle_; }

  private:
    ConnectionSettings settings_;
    Keywords network_;
    bool opened_ = false;
    handle opened_handle_ = nullptr;
};

// The policy lives in a base initialised before the connection base, which
// opens the connection in init().
struct PolicyHolder {
    PolicyHolder(const ConnectionSettings &settings, Keywords network)
        : policy(settings, std::move(network)) {}
    ParameterPolicy policy;
};

// Keeps the client library's notices (a commit whose outcome is in doubt,
// the server's warnings) out of the tool's output: the run reports what
// happened in its own words.
class QuietNotices : public pqxx::errorhandler {
  public:
    using pqxx::errorhandler::errorhandler;
    bool operator()(const char msg[]) noexcept override;
};

// How long a statement or a commit may take: the session's
// statement_timeout is at most this (a slow server cancels the statement
// itself and says so), unless GATETALLY_STATEMENT_TIMEOUT (seconds, 1 to
// kLongestStatementTimeout) says otherwise.
inline constexpr int kStatementTimeoutSeconds = 300;
inline constexpr int kLongestStatementTimeout = 86400;
int statement_timeout_seconds();

// How long the client waits for any answer while it waits for the server:
// the statement limit and the network timeout after it (30 seconds when
// GATETALLY_NETWORK_TIMEOUT is 0), so that a server that is slow is ended by
// its own statement_timeout first, and only a peer that keeps the
// connection but never answers (a hung pooler or proxy: its TCP stays alive,
// so keepalives and tcp_user_timeout never end it) by the client.
std::chrono::seconds answer_limit();

// The client's deadline on one connection: while someone waits on it for
// the server (ServerWait), no answer for answer_limit() cancels the
// statement (PQcancel, best effort) and closes the connection's socket, so
// that the wait ends with a broken connection; what was waited for is kept
// for the run's message (take_expired_wait).
class Watchdog;

// Waiting for the server on `connection` (one of open_connection's; any
// other is not watched), for `what` ("the claim of POS 12, day ..."), until
// the end of the scope. Nested waits tell the innermost. Each wait, and
// every answer that arrives, starts the deadline anew.
class ServerWait {
  public:
    ServerWait(pqxx::connection_base &connection, std::string what);
    ~ServerWait();
    ServerWait(const ServerWait &) = delete;
    ServerWait &operator=(const ServerWait &) = delete;

  private:
    std::shared_ptr<Watchdog> watchdog_;
};

// What the first deadline that expired (since the last call) had waited for, in the tool's words
// ("no answer from the database server for 335 seconds while the run
// waited for the commit of POS 12, day 2018-10-30; the connection was
// cancelled and closed"), once; nothing when none expired since.
std::optional<std::string> take_expired_wait();

class Connection : private PolicyHolder, public pqxx::connection_base {
  public:
    Connection(const ConnectionSettings &settings, Keywords network);
    ~Connection() noexcept;

    const std::shared_ptr<Watchdog> &watchdog() const { return watchdog_; }

  private:
    std::unique_ptr<QuietNotices> quiet_;
    std::shared_ptr<Watchdog> watchdog_;
};

// Refuses (RunError, nothing changed on the server) a connection whose
// consecutive transactions may run on different server sessions, as through
// a connection pooler in transaction or statement mode: the run lock, the
// claims lock and the session's settings are the session's, and a lock
// taken there would stay behind in the pooler's server session after the
// run, refusing every later run. A connection whose backend key is the
// server process's own is direct; otherwise something stands between, and
// the server process is asked for in two transactions of the connection
// and by a second connection from `settings` in between: a pooler that
// keeps one server session per client shows the same process each time,
// and it alone.
void refuse_shared_sessions(pqxx::connection_base &connection, const ConnectionSettings &settings);

// The connect timeout, in seconds, when PGCONNECT_TIMEOUT gives none.
inline constexpr const char *kConnectTimeoutSeconds = "10";

// What setting up a session found out about its server.
struct SessionFacts {
    bool fsync_off = false;  // the server's fsync is off: its commits may not reach its disk
};

// The idle-in-transaction timeout of a session: at least this long, so that
// a batch claimed ahead outlives its wait for its turn.
inline constexpr const char *kIdleInTransactionTimeout = "5min";

// Sets up a session for a run: ISO day texts, read committed transactions
// that may write (kSessionSetup), the lock and idle timeouts (an idle
// timeout shorter than kIdleInTransactionTimeout is raised to it), a
// statement_timeout of statement_timeout_seconds() at most, and
// commits that are on the server's disk before the server confirms them
// (synchronous_commit off becomes on; local, remote_write, on and
// remote_apply, which all flush the commit locally, are kept).
SessionFacts setup_session(pqxx::connection_base &connection);

// What a run says, once, when its server runs with fsync off.
inline constexpr const char *kFsyncOffWarning =
    "warning: the database server runs with fsync = off: a crash or power loss of its computer "
    "can lose settlements it has confirmed, and their payments would be settled again into new "
    "report files; set fsync = on in the server's configuration";

// A failure of the database as the operator reads it: a transaction whose
// commit is in doubt in the tool's own words (the client library's text
// would tell the operator to check by hand what the run resolves itself), a
// transaction the server rolled back (server_rollback) by what it is, a
// connection that broke without a reason as such, anything else with its
// reason on one line.
std::string database_failure(const std::exception &e);

// What the database server rolled back of its own accord, known to have kept
// nothing: "a serialization failure (SQLSTATE 40001)", "a deadlock (SQLSTATE
// 40P01)" or "a rollback (SQLSTATE 40000)". Nothing for anything else, and
// for a statement whose completion the server could not tell (40003).
std::optional<std::string> server_rollback(const std::exception &e);

// How often a step that places nothing and does the same each time (the
// normalising statement) is tried when the server rolls it back.
inline constexpr int kRolledBackAttempts = 3;

// Runs `step`, a transaction of its own, again when the server rolled it
// back (server_rollback), up to kRolledBackAttempts times in all: a
// deadlock with another session over the same rows, or a serialization
// failure, leaves nothing of it, and trying it once more is the same step.
template <typename Step>
void retried_when_rolled_back(Step &&step) {
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const pqxx::transaction_rollback &e) {
            if (attempt >= kRolledBackAttempts || !server_rollback(e))
                throw;
        }
    }
}

// What a run says through a pooler that shares server sessions between
// clients' transactions (refuse_shared_sessions); `mode` names it, `seen`
// what showed it.
std::string shared_sessions_refusal(const std::string &mode, const std::string &seen);

// The run lock (kRunLockKey) for this session, without waiting: false when
// another session holds it. Held until release_run_lock or the session ends.
bool take_run_lock(pqxx::connection_base &connection);
// Releases it; a connection that broke has released it with its session.
void release_run_lock(pqxx::connection_base &connection) noexcept;

// Holds the claims lock (kClaimsLockKey, shared) until the session ends.
void hold_claims_lock(pqxx::connection_base &connection);
// Waits, within the session's lock timeout, until no session holds the
// claims lock; throws RunError (kRunInProgress) when one stays.
void wait_for_earlier_claims(pqxx::connection_base &connection);

// What a run that finds the lock taken says.
inline constexpr const char *kRunInProgress =
    "a settlement run is already in progress on this database (from this or another "
    "computer); nothing was marked or written. Wait until it has ended and run again. If no "
    "run is going on, the database still holds the session of one whose computer stopped: the "
    "server ends it within minutes.";

// Opens a connection. With the server file: as connection_user(), with its
// settings passed to libpq as keyword/value pairs (never spliced into a
// connection string); an empty setting is left to libpq's standard sources.
// With a connection string: libpq reads it (and the service file it names);
// a given user replaces the one it names; without one, the string's,
// the service's or PGUSER's user, else "postgres". Throws RunError with
// libpq's reason; no password ever appears in it.
// The keepalive and user-timeout keywords are network_keywords(settings).
std::unique_ptr<Connection> open_connection(const ConnectionSettings &settings);
std::unique_ptr<Connection> open_connection(const ServerSettings &settings);

}  // namespace gatetally
