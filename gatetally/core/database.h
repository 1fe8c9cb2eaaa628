// The connection to the parking database and the statements of a run.
#pragma once

#include <pqxx/pqxx>

#include <memory>
#include <optional>
#include <string>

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
// returns each one's record and whether it goes into the report file (a
// record that is not empty, of a bank other than '9'). It marks only those
// among the exit times that the day's candidate statement found for the
// POS: an index on the exit time then leads straight to the group's rows
// instead of through the whole day, and payments that arrive after the
// candidates were read are left for the next run.
//   $1 exit gate as the group gave it, $2 first day, $3 following day,
//   $4 the POS identifier trimmed, $5 the exit times (array text). All sent
//   untyped: the server takes each parameter's type from its column, so
//   integer and text POS columns work.
inline constexpr const char *kMarkingStatement =
    "update transaksi_parkir set rep_has_settle = 1  where rep_has_settle = 0  and rep_content is "
    "not null and id_pintu_keluar = $1 and waktu_keluar >= $2 and waktu_keluar < $3 and "
    "waktu_keluar = any($5) and exists (select 1 from nama_pos, config_pos_hardware a  where "
    "nama_pos.id= a.id_pos  and a.id_pos = $4 and transaksi_parkir.id_pintu_keluar = nama_pos.id) "
    "returning rep_content, coalesce(rep_content <>'' and rep_bank <> '9', false) as carried";

// The candidates of one day, read once for all its groups: the exit time of
// every unsettled payment with a report record, by POS as the group
// statement gives it (every payment the marking statement could mark).
// $1 the day, $2 the following day.
inline constexpr const char *kDayCandidatesStatement =
    "select b.id_pos as bank_reader_tid, a.waktu_keluar from transaksi_parkir a, "
    "config_pos_hardware b where a.rep_has_settle = 0 and a.rep_content is not null and "
    "a.id_pintu_keluar = b.id_pos and a.waktu_keluar >= $1 and a.waktu_keluar < $2";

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

// Day texts come back as YYYY-MM-DD whatever the server's DateStyle.
inline constexpr const char *kSessionSetup = "SET datestyle = ISO";

// Whom the tool connects as and where. By default the server file's host,
// password, database name and port; a connection string (key=value pairs, a
// postgresql:// URI or service=NAME) replaces the server file entirely.
struct ConnectionSettings {
    ServerSettings server;            // used when conninfo is empty
    std::string conninfo;             // empty: the server file
    std::optional<std::string> user;  // unset: PGUSER, else "postgres"
};

// The user name to connect as with the server file: the given one, else
// PGUSER when it is set and not empty, else "postgres".
std::string connection_user(const std::optional<std::string> &user);

// Opens the libpq connection from keyword/value arrays. It opens only once:
// a connection that broke is not silently reopened by the client library, the
// next run opens a new one from the server file it has just read.
class ParameterPolicy : public pqxx::connectionpolicy {
  public:
    explicit ParameterPolicy(const ConnectionSettings &settings);
    handle do_startconnect(handle orig) override;

  private:
    ConnectionSettings settings_;
    bool opened_ = false;
};

// The policy lives in a base initialised before the connection base, which
// opens the connection in init().
struct PolicyHolder {
    explicit PolicyHolder(const ConnectionSettings &settings) : policy(settings) {}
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

class Connection : private PolicyHolder, public pqxx::connection_base {
  public:
    explicit Connection(const ConnectionSettings &settings);
    ~Connection() noexcept;

  private:
    std::unique_ptr<QuietNotices> quiet_;
};

// The connect timeout, in seconds, when PGCONNECT_TIMEOUT gives none.
inline constexpr const char *kConnectTimeoutSeconds = "10";

// Sets up a session for a run: ISO day texts, the lock and idle timeouts.
void setup_session(pqxx::connection_base &connection);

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
std::unique_ptr<Connection> open_connection(const ConnectionSettings &settings);
std::unique_ptr<Connection> open_connection(const ServerSettings &settings);

}  // namespace gatetally
