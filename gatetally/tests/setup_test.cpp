// `gatetally --setup` end to end: the built program against a test database
// whose parking tables belong to a role of the test's own (not a
// superuser), as a car park's do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "claims.h"
#include "program.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::environment;
using gatetally::fixture::Outcome;
using gatetally::fixture::Payment;
using gatetally::fixture::quoted;
using gatetally::fixture::read_file;
using gatetally::fixture::report_record;
using gatetally::fixture::run_shell;
using gatetally::fixture::TestDatabase;

const std::string kPassword = "set-up test password";
const std::string kClaims = "public.gatetally_claims";
const std::string kTableNote = "the table " + kClaims + " is there, up to date\n";
const std::string kNoIndex =
    "advice: transaksi_parkir has no index whose leading column is waktu_keluar, which the run's "
    "day windows use (without it every run reads the whole table); gatetally --setup "
    "--create-index creates one: CREATE INDEX CONCURRENTLY transaksi_parkir_waktu_keluar_idx ON "
    "public.transaksi_parkir (waktu_keluar)\n";
const std::string kHasIndex =
    "transaksi_parkir has the index transaksi_parkir_waktu_keluar_idx, whose leading column is "
    "waktu_keluar, which the run's day windows use\n";
const std::string kUnchanged = "nothing changed: the set-up was done before\n";

class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-setup-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_ / "work" / "bank_report");
        const std::string suffix = db_.name().substr(10);
        owner_ = "gatetally_owner_" + suffix;
        settler_ = "gatetally_settler_" + suffix;
        // The parking tables' owner may create tables in their schema; the
        // role that runs settlements has nothing yet; the tool's table is
        // not there.
        for (const std::string &role : {owner_, settler_})
            db_.exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + kPassword + "'");
        db_.exec("DROP TABLE gatetally_claims; ALTER TABLE transaksi_parkir OWNER TO " + owner_ +
                 "; ALTER TABLE config_pos_hardware OWNER TO " + owner_ +
                 "; ALTER TABLE nama_pos OWNER TO " + owner_ +
                 "; GRANT CREATE ON SCHEMA public TO " + owner_);
        db_.add_pos("12");
        id_ = db_.add_payment(
            Payment{.pos = "12",
                    .exit_time = "2018-10-30 08:00:00",
                    .rep_content = report_record("1234567890ABCDEF", "TERM0012", 0x10),
                    .rep_has_settle = {}});
    }
    void TearDown() override {
        fs::remove_all(dir_);
        dropping_.push_back(owner_);
        dropping_.push_back(settler_);
    }
    static void TearDownTestSuite() {
        // The roles go once the tests' databases have gone.
        for (const auto &role : dropping_)
            try {
                pqxx::connection admin("dbname=postgres");
                pqxx::nontransaction work(admin);
                work.exec("DROP ROLE IF EXISTS " + role);
            } catch (...) {
            }
    }

    // A connection string to the test database as `role` (the test
    // server's own user, a superuser, when empty).
    std::string as(const std::string &role) const {
        std::string conninfo = "dbname=" + db_.name();
        if (!role.empty())
            conninfo += " user=" + role + " password='" + kPassword + "'";
        return " --conninfo " + gatetally::fixture::quoted(conninfo);
    }
    Outcome gatetally(const std::string &arguments, const std::string &environment = "") {
        const std::string command =
            "cd " + quoted((dir_ / "work").string()) +
            " && env -u DISPLAY -u WAYLAND_DISPLAY -u PGPASSWORD LC_ALL=C PGPASSWORD=" +
            quoted(gatetally::fixture::environment("PGPASSWORD")) + " " + environment + " " +
            quoted(GATETALLY_BINARY) + " " + arguments;
        return run_shell(command, dir_ / "out", dir_ / "err");
    }

    // The table of claims as its columns and their types, its owner and its
    // rows; "NULL" when it is not there.
    std::string claims_table() const {
        return db_.value(
            "SELECT (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || "
            "CASE WHEN attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY attnum) FROM "
            "pg_attribute WHERE attrelid = c.oid AND attnum > 0 AND NOT attisdropped) || ' of ' "
            "|| pg_get_userbyid(c.relowner) FROM pg_class c WHERE c.oid = "
            "to_regclass('public.gatetally_claims') UNION ALL SELECT 'NULL' LIMIT 1");
    }
    // The same of a table made by the tool's own statement.
    std::string fresh_table() const {
        db_.exec("CREATE SCHEMA fresh; " + gatetally::claims_table_statement("fresh.t") +
                 "; ALTER TABLE fresh.t OWNER TO " + owner_);
        const std::string columns = db_.value(
            "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || CASE WHEN "
            "attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY attnum) || ' of ' || "
            "pg_get_userbyid(min(c.relowner)) FROM pg_attribute JOIN pg_class c ON c.oid = "
            "attrelid WHERE attrelid = 'fresh.t'::regclass AND attnum > 0 AND NOT attisdropped");
        db_.exec("DROP SCHEMA fresh CASCADE");
        return columns;
    }
    // What the settler may do, each right of a run as has_*_privilege says.
    std::string settler_rights() const {
        return db_.value(
            "SELECT has_table_privilege('" + settler_ +
            "', 'transaksi_parkir', 'SELECT')::text || has_table_privilege('" + settler_ +
            "', 'config_pos_hardware', 'SELECT')::text || has_table_privilege('" + settler_ +
            "', 'nama_pos', 'SELECT')::text || has_column_privilege('" + settler_ +
            "', 'transaksi_parkir', 'rep_has_settle', 'UPDATE')::text || coalesce((SELECT "
            "has_table_privilege('" +
            settler_ + "', t, 'SELECT')::text || has_table_privilege('" + settler_ +
            "', t, 'INSERT')::text || coalesce((SELECT has_column_privilege('" + settler_ +
            "', t, attnum, 'UPDATE')::text FROM pg_attribute WHERE attrelid = t AND attname = "
            "'placed_from'), 'none') FROM to_regclass('public.gatetally_claims') t WHERE t IS NOT "
            "NULL), '-')");
    }
    std::string indexes() const {
        return db_.value(
            "SELECT coalesce(string_agg(i.relname || CASE WHEN x.indisvalid THEN '' ELSE ' "
            "(invalid)' END, ', ' ORDER BY i.relname), '-') FROM pg_index x JOIN pg_class i ON "
            "i.oid = x.indexrelid WHERE x.indrelid = 'transaksi_parkir'::regclass AND NOT "
            "x.indisprimary");
    }
    std::string granted(const std::string &role) const {
        return "granted: GRANT SELECT ON transaksi_parkir TO " + role +
               ";\ngranted: GRANT SELECT ON config_pos_hardware TO " + role +
               ";\ngranted: GRANT SELECT ON nama_pos TO " + role +
               ";\ngranted: GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + role +
               ";\ngranted: GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON " + kClaims +
               " TO " + role + ";\n";
    }

    TestDatabase db_;
    fs::path dir_;
    std::string owner_, settler_;
    int id_ = 0;
    static inline std::vector<std::string> dropping_;
};

// Each form the table may have before: made or brought up to date in one
// go, as the parking tables' owner or as a superuser (who makes it the
// owner's all the same), its rows kept; a second set-up changes nothing and
// says so.
TEST_F(Setup, CreatesOrBringsUpToDateOnceThenChangesNothing) {
    const std::string earliest =
        "CREATE TABLE gatetally_claims (token text PRIMARY KEY, claimed_in bigint NOT NULL "
        "DEFAULT txid_current(), claimed_at timestamptz NOT NULL DEFAULT now(), pos text NOT "
        "NULL, day date NOT NULL, file_name text NOT NULL, records integer NOT NULL, total bigint "
        "NOT NULL, content_sha256 text NOT NULL); INSERT INTO gatetally_claims (token, pos, day, "
        "file_name, records, total, content_sha256) VALUES ('old', '12', '2018-10-01', 'f', 1, "
        "1, 'x')";
    const struct {
        const char *name;
        std::string before;  // SQL as the owner; empty: no table
        std::string said;    // the first set-up's line on the table
        const char *rows;
    } cases[] = {
        {"no table", "", "created the table " + kClaims + "\n", "0"},
        {"the earliest form", earliest,
         "brought the table " + kClaims +
             " up to date: ADD COLUMN folder text, ADD COLUMN placed_at timestamptz, ADD COLUMN "
             "placed_from text, ADD COLUMN record_digests text[]\n",
         "1"},
        {"with its folder only", earliest + "; ALTER TABLE gatetally_claims ADD COLUMN folder text",
         "brought the table " + kClaims +
             " up to date: ADD COLUMN placed_at timestamptz, ADD COLUMN placed_from text, ADD "
             "COLUMN record_digests text[]\n",
         "1"},
        {"without the digests of its records",
         earliest + "; ALTER TABLE gatetally_claims ADD COLUMN folder text, ADD COLUMN placed_at "
                    "timestamptz, ADD COLUMN placed_from text",
         "brought the table " + kClaims + " up to date: ADD COLUMN record_digests text[]\n", "1"},
        {"up to date", gatetally::claims_table_statement("gatetally_claims"), kTableNote, "0"},
    };
    const std::string fresh = fresh_table();
    for (const char *who : {"owner", "superuser"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " as " + who);
            db_.exec("DROP TABLE IF EXISTS gatetally_claims");
            if (!c.before.empty())
                db_.exec("SET ROLE " + owner_ + "; " + c.before);
            const std::string connection = as(std::string(who) == "owner" ? owner_ : "");
            const Outcome first = gatetally("--setup" + connection);
            EXPECT_EQ(first.err, "");
            EXPECT_EQ(first.exit_code, 0);
            const bool changes = c.said != kTableNote;
            EXPECT_EQ(first.out, c.said + kNoIndex + (changes ? "set-up done\n" : kUnchanged));
            EXPECT_EQ(claims_table(), fresh);
            EXPECT_EQ(db_.value("SELECT count(*) FROM public.gatetally_claims"), c.rows);
            const Outcome second = gatetally("--setup" + connection);
            EXPECT_EQ(second.exit_code, 0) << second.err;
            EXPECT_EQ(second.out, kTableNote + kNoIndex + kUnchanged);
            EXPECT_EQ(claims_table(), fresh);
        }
    }
}

// Whoever is neither the parking tables' owner nor a superuser is refused,
// with the owner named, and so is a grant to a role that is not there (with
// the statements that make it, which need a superuser or CREATEROLE) or a
// table of claims that is no plain table: before anything is changed.
TEST_F(Setup, RefusedBeforeAnythingChanges) {
    db_.exec("GRANT SELECT ON transaksi_parkir, config_pos_hardware, nama_pos TO " + settler_ +
             "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + settler_);
    const std::string database = db_.name();
    const struct {
        const char *name;
        std::string before, arguments, err;
    } cases[] = {
        {"the role that runs settlements", "", "--setup --grant " + settler_ + as(settler_),
         "gatetally: the role " + settler_ +
             " is not the owner of the parking tables: transaksi_parkir "
             "(public.transaksi_parkir) is owned by " +
             owner_ +
             "; connect as that role (--user, or the connection string's user), or as a "
             "superuser, to set up; nothing was changed\n"},
        {"a role that is not there", "", "--setup --grant nobody_" + settler_ + as(owner_),
         "gatetally: there is no role nobody_" + settler_ +
             " to grant to; nothing was changed. A superuser or a role with CREATEROLE makes "
             "it, for example with:\nCREATE ROLE nobody_" +
             settler_ + " LOGIN PASSWORD 'choose one'; GRANT CONNECT ON DATABASE " + database +
             " TO nobody_" + settler_ + ";\n"},
        {"a view in the table's place",
         "CREATE TABLE hidden (token text); CREATE VIEW gatetally_claims AS SELECT * FROM hidden",
         "--setup --grant " + settler_ + as(owner_),
         "gatetally: the table of claims " + kClaims +
             " is not a plain table (a view, or a partitioned, foreign or materialized table), "
             "which may not keep the rows a run writes to it; nothing was changed. Drop it (its "
             "rows are kept nowhere else) and run gatetally --setup again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty())
            db_.exec("SET ROLE " + owner_ + "; " + c.before);
        const std::string table = claims_table(), rights = settler_rights();
        const Outcome refused = gatetally(c.arguments + " --create-index");
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.err);
        EXPECT_EQ(claims_table(), table);
        EXPECT_EQ(settler_rights(), rights);
        EXPECT_EQ(indexes(), "-");
    }
}

// --print writes the SQL for a DBA, to be run as the owner (a superuser's
// session takes the owner's role for it), and changes nothing, whoever asks;
// the index outside the transaction.
TEST_F(Setup, PrintWritesTheSqlAndChangesNothing) {
    const std::string create = gatetally::claims_table_statement(kClaims) + ";\n";
    const std::string grants = "GRANT SELECT ON transaksi_parkir TO " + settler_ +
                               ";\nGRANT SELECT ON config_pos_hardware TO " + settler_ +
                               ";\nGRANT SELECT ON nama_pos TO " + settler_ +
                               ";\nGRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " +
                               settler_ +
                               ";\nGRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON " +
                               kClaims + " TO " + settler_ + ";\n";
    const std::string head = "-- gatetally --setup of the database " + db_.name() + ", as " +
                             owner_ + ", the owner of transaksi_parkir\n";
    const std::string role =
        "-- the role itself is made by a superuser or a role with "
        "CREATEROLE: CREATE ROLE " +
        settler_ + " LOGIN PASSWORD 'choose one'; GRANT CONNECT ON DATABASE " + db_.name() +
        " TO " + settler_ + ";\n";
    const std::string index =
        "CREATE INDEX CONCURRENTLY transaksi_parkir_waktu_keluar_idx ON public.transaksi_parkir "
        "(waktu_keluar);\n";
    const struct {
        const char *name;
        std::string before, arguments, out;
    } cases[] = {
        {"no table, as the owner", "", " --grant " + settler_ + " --create-index" + as(owner_),
         head + "BEGIN;\n" + create + grants + "COMMIT;\n" +
             "-- outside a transaction, letting the gates go on writing:\n" + index + role},
        {"no table, as a role that is neither", "", as(settler_),
         head + "BEGIN;\nSET LOCAL ROLE " + owner_ + ";\n" + create + "COMMIT;\n" +
             "-- transaksi_parkir has no index whose leading column is waktu_keluar; "
             "--create-index adds: " +
             index},
        {"no table, as a superuser", "", as(""),
         head + "BEGIN;\nSET LOCAL ROLE " + owner_ + ";\n" + create + "COMMIT;\n" +
             "-- transaksi_parkir has no index whose leading column is waktu_keluar; "
             "--create-index adds: " +
             index},
        {"an earlier form, the role granted before",
         "CREATE TABLE gatetally_claims (token text PRIMARY KEY, claimed_in bigint NOT NULL "
         "DEFAULT txid_current(), claimed_at timestamptz NOT NULL DEFAULT now(), pos text NOT "
         "NULL, day date NOT NULL, file_name text NOT NULL, records integer NOT NULL, total "
         "bigint NOT NULL, content_sha256 text NOT NULL); GRANT SELECT ON transaksi_parkir, "
         "config_pos_hardware, nama_pos TO " +
             settler_ + "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + settler_ +
             "; GRANT SELECT, INSERT ON gatetally_claims TO " + settler_ +
             "; CREATE INDEX by_exit ON transaksi_parkir (waktu_keluar, id_pintu_keluar)",
         " --grant " + settler_ + " --create-index" + as(owner_),
         head + "BEGIN;\nALTER TABLE " + kClaims +
             " ADD COLUMN folder text, ADD COLUMN placed_at timestamptz, ADD COLUMN placed_from "
             "text, ADD COLUMN record_digests text[];\nGRANT UPDATE (placed_at, placed_from) ON " +
             kClaims + " TO " + settler_ + ";\nCOMMIT;\n" +
             "-- transaksi_parkir has the index by_exit, whose leading column is waktu_keluar\n" +
             role},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db_.exec("DROP TABLE IF EXISTS gatetally_claims; DROP INDEX IF EXISTS by_exit");
        if (!c.before.empty())
            db_.exec("SET ROLE " + owner_ + "; " + c.before);
        const std::string table = claims_table(), rights = settler_rights(), index = indexes();
        const Outcome printed = gatetally("--setup --print" + c.arguments);
        EXPECT_EQ(printed.err, "");
        EXPECT_EQ(printed.exit_code, 0);
        EXPECT_EQ(printed.out, c.out);
        EXPECT_EQ(claims_table(), table);
        EXPECT_EQ(settler_rights(), rights);
        EXPECT_EQ(indexes(), index);
    }
    // What it printed, run by psql as the owner, is the set-up.
    db_.exec("DROP TABLE gatetally_claims; DROP INDEX by_exit");
    const Outcome printed =
        gatetally("--setup --print --grant " + settler_ + " --create-index" + as(owner_));
    std::ofstream(dir_ / "setup.sql") << printed.out;
    const std::string psql =
        "PGDATABASE=" + db_.name() + " PGUSER=" + owner_ + " PGPASSWORD=" + quoted(kPassword) +
        " psql -Xq -v ON_ERROR_STOP=1 -f " + quoted((dir_ / "setup.sql").string()) + " >/dev/null";
    ASSERT_EQ(std::system(psql.c_str()), 0);
    const Outcome after = gatetally("--setup --grant " + settler_ + as(owner_));
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, kTableNote + "the role " + settler_ + " has every right a run uses\n" +
                             kHasIndex + kUnchanged);
}

// The rights --grant gives are those a run needs: a real run as that role,
// with nothing else granted, settles; a second grant changes nothing.
TEST_F(Setup, GrantThenARunAsTheRoleSettles) {
    const Outcome before = gatetally("--run" + as(settler_));
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_EQ(db_.settled(id_), "NULL");

    const Outcome setup = gatetally("--setup --grant " + settler_ + as(owner_));
    EXPECT_EQ(setup.err, "");
    EXPECT_EQ(setup.exit_code, 0);
    EXPECT_EQ(setup.out, "created the table " + kClaims + "\n" + granted(settler_) + kNoIndex +
                             "set-up done\n");
    EXPECT_EQ(settler_rights(), "truetruetruetruetruetruetrue");

    const Outcome run = gatetally("--run" + as(settler_));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(db_.settled(id_), "1");
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir_ / "work" / "bank_report"))
        files.push_back(entry.path().filename());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(db_.value("SELECT file_name FROM gatetally_claims"), files.front().string());

    const Outcome again = gatetally("--setup --grant " + settler_ + as(owner_));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, kTableNote + "the role " + settler_ + " has every right a run uses\n" +
                             kNoIndex + kUnchanged);
}

// The table and the grants are one transaction: a grant held up past the
// statement limit (another session's uncommitted GRANT on nama_pos holds its
// catalogue row) takes back the table made and the grants given before it;
// once that session is done, the set-up goes through.
TEST_F(Setup, AFailureInsideTheTransactionLeavesNothing) {
    {
        auto other = db_.connect();
        pqxx::work held(*other);
        held.exec("GRANT SELECT ON nama_pos TO PUBLIC");
        const Outcome failed =
            gatetally("--setup --grant " + settler_ + as(""), "GATETALLY_STATEMENT_TIMEOUT=1");
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err.rfind("gatetally: database error: ", 0), 0u) << failed.err;
        EXPECT_NE(failed.err.find("statement timeout"), std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find("; the set-up's transaction was rolled back\n"),
                  std::string::npos)
            << failed.err;
        EXPECT_EQ(claims_table(), "NULL");
        EXPECT_EQ(settler_rights(), "falsefalsefalsefalse-");
        held.abort();
    }
    const Outcome done = gatetally("--setup --grant " + settler_ + as(""));
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(settler_rights(), "truetruetruetruetruetruetrue");
}

// The role's name goes into the statements quoted as an identifier, whatever
// it holds; a name that is no role's is refused, the tables untouched.
TEST_F(Setup, TheRoleNameIsQuotedAsAnIdentifier) {
    const std::string odd = "Odd \"Settler\" " + settler_;
    const std::string ident = "\"Odd \"\"Settler\"\" " + settler_ + "\"";
    db_.exec("CREATE ROLE " + ident);
    dropping_.push_back(ident);
    const Outcome printed = gatetally("--setup --print --grant " + quoted(odd) + as(owner_));
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_NE(printed.out.find("GRANT SELECT ON nama_pos TO " + ident + ";\n"), std::string::npos)
        << printed.out;
    const Outcome setup = gatetally("--setup --grant " + quoted(odd) + as(owner_));
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_EQ(setup.out,
              "created the table " + kClaims + "\n" + granted(ident) + kNoIndex + "set-up done\n");
    EXPECT_EQ(db_.value("SELECT has_table_privilege(" + db_.connect()->quote(odd) +
                        ", 'public.gatetally_claims', 'INSERT')"),
              "t");

    const std::string injected = "x; DROP TABLE transaksi_parkir; --";
    const Outcome refused = gatetally("--setup --grant " + quoted(injected) + as(owner_));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("gatetally: there is no role \"x; DROP TABLE transaksi_parkir; "
                               "--\" to grant to; nothing was changed."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(db_.value("SELECT count(*) FROM transaksi_parkir"), "1");
}

// Parking tables in a schema of their own that another role owns: the
// table of claims goes beside them, and a role that may not use the schema
// gets USAGE on it from its owner; a GRANT that the tables' owner may not
// give (PostgreSQL only warns, and gives nothing) is found missing after the
// commit and said, what was done told before.
TEST_F(Setup, ASchemaOfItsOwn) {
    db_.exec("CREATE SCHEMA parking; GRANT USAGE, CREATE ON SCHEMA parking TO " + owner_ +
             "; ALTER TABLE transaksi_parkir SET SCHEMA parking; ALTER TABLE config_pos_hardware "
             "SET SCHEMA parking; ALTER TABLE nama_pos SET SCHEMA parking; ALTER DATABASE " +
             db_.name() + " SET search_path = parking, public");
    const std::string claims = "parking.gatetally_claims";
    auto granted_here = [&](const std::string &usage) {
        std::string lines = granted(settler_);
        const std::string from = " ON " + kClaims + " TO ", to = " ON " + claims + " TO ";
        lines.replace(lines.find(from), from.size(), to);
        return usage + lines;
    };
    const std::string no_index =
        "advice: transaksi_parkir has no index whose leading column is waktu_keluar, which the "
        "run's day windows use (without it every run reads the whole table); gatetally --setup "
        "--create-index creates one: CREATE INDEX CONCURRENTLY transaksi_parkir_waktu_keluar_idx "
        "ON parking.transaksi_parkir (waktu_keluar)\n";

    const Outcome lacking = gatetally("--setup --grant " + settler_ + as(owner_));
    EXPECT_EQ(lacking.exit_code, 1);
    EXPECT_EQ(lacking.out,
              "created the table " + claims + "\n" +
                  granted_here("granted: GRANT USAGE ON SCHEMA parking TO " + settler_ + ";\n"));
    EXPECT_EQ(lacking.err,
              "gatetally: the set-up is done (committed), but the role still lacks rights that a "
              "run uses, which the owner of transaksi_parkir could not give:\nGRANT USAGE ON "
              "SCHEMA parking TO " +
                  settler_ + ";\n");
    EXPECT_EQ(db_.value("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = "
                        "'parking.gatetally_claims'::regclass"),
              owner_);

    // The schema's owner may give it: a superuser's set-up does.
    const Outcome done = gatetally("--setup --grant " + settler_ + as(""));
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, "the table " + claims +
                            " is there, up to date\ngranted: GRANT USAGE ON "
                            "SCHEMA parking TO " +
                            settler_ + ";\n" + no_index + "set-up done\n");
    const Outcome run = gatetally("--run" + as(settler_));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(db_.settled(id_), "1");
}

// --create-index: made once, then found; an index of the same name that a
// build left invalid (a build that did not finish) is dropped and made anew;
// a build that can't finish within the statement limit (a gate's
// transaction holds it up) leaves nothing invalid behind and says so.
TEST_F(Setup, CreateIndex) {
    ASSERT_EQ(gatetally("--setup" + as(owner_)).exit_code, 0);
    const std::string created =
        "created the index public.transaksi_parkir_waktu_keluar_idx on public.transaksi_parkir "
        "(waktu_keluar), with CREATE INDEX CONCURRENTLY: the gates went on writing while it was "
        "built\nset-up done\n";
    const Outcome first = gatetally("--setup --create-index" + as(owner_));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.out, kTableNote + created);
    EXPECT_EQ(indexes(), "transaksi_parkir_waktu_keluar_idx");
    const Outcome second = gatetally("--setup --create-index" + as(owner_));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, kTableNote + kHasIndex + kUnchanged);

    // A unique build over two equal exit times fails and leaves its index
    // invalid.
    db_.exec("DROP INDEX transaksi_parkir_waktu_keluar_idx");
    db_.add_payment(Payment{.pos = "12", .exit_time = "2018-10-30 08:00:00"});
    {
        auto owner = db_.connect();
        pqxx::nontransaction session(*owner);
        EXPECT_ANY_THROW(
            session.exec("CREATE UNIQUE INDEX CONCURRENTLY transaksi_parkir_waktu_keluar_idx ON "
                         "transaksi_parkir (waktu_keluar)"));
    }
    ASSERT_EQ(indexes(), "transaksi_parkir_waktu_keluar_idx (invalid)");
    const Outcome rebuilt = gatetally("--setup --create-index" + as(owner_));
    EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, kTableNote +
                               "dropped the index public.transaksi_parkir_waktu_keluar_idx, left "
                               "invalid by a build that did not finish\n" +
                               created);
    EXPECT_EQ(indexes(), "transaksi_parkir_waktu_keluar_idx");

    // A gate's transaction that has written a payment and not committed
    // holds a concurrent build up: with a statement limit of 1 second it is
    // cancelled, and what it left is dropped when the gate has committed.
    db_.exec("DROP INDEX transaksi_parkir_waktu_keluar_idx");
    {
        auto gate = db_.connect();
        pqxx::work open(*gate);
        open.exec("UPDATE transaksi_parkir SET bayar_keluar = bayar_keluar");
        const Outcome held =
            gatetally("--setup --create-index" + as(owner_), "GATETALLY_STATEMENT_TIMEOUT=1");
        EXPECT_EQ(held.exit_code, 1);
        EXPECT_EQ(held.out, kTableNote);
        EXPECT_NE(held.err.find("gatetally: the index on transaksi_parkir (waktu_keluar) could "
                                "not be created: "),
                  std::string::npos)
            << held.err;
        EXPECT_NE(held.err.find("GATETALLY_STATEMENT_TIMEOUT (seconds) bounds how long it may "
                                "take\n"),
                  std::string::npos)
            << held.err;
        open.commit();
    }
    const Outcome after = gatetally("--setup --create-index" + as(owner_));
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(indexes(), "transaksi_parkir_waktu_keluar_idx");
}

TEST_F(Setup, UsageErrors) {
    for (const char *arguments :
         {"--grant settlement", "--create-index", "--print", "--run --print", "--setup --run",
          "--setup --dry-run", "--setup --audit", "--setup --find x", "--setup --grant ''",
          "--setup -q", "--setup --log-file x.log", "--setup --format json",
          "--setup --resend-reopened"}) {
        SCOPED_TRACE(arguments);
        const Outcome refused = gatetally(std::string(arguments) + as(owner_));
        EXPECT_EQ(refused.exit_code, 64) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(claims_table(), "NULL");

    // The runs' settings in a settings file shared with them are passed by,
    // with one note; the set-up writes no log file.
    const fs::path config = dir_ / "gatetally.conf";
    std::ofstream(config) << "log-file = " << (dir_ / "setup.log").string()
                          << "\nquiet = true\nrun = true\n";
    const Outcome shared = gatetally("--setup --config " + quoted(config.string()) + as(owner_));
    EXPECT_EQ(shared.exit_code, 0) << shared.err;
    const std::string file = config.string();
    EXPECT_EQ(shared.err, "gatetally: note: " + file + ", line 3: run; " + file +
                              ", line 1: log-file; " + file +
                              ", line 2: quiet: for --run and --dry-run only; the set-up does not "
                              "use it\n");
    EXPECT_EQ(shared.out, "created the table " + kClaims + "\n" + kNoIndex + "set-up done\n");
    EXPECT_FALSE(fs::exists(dir_ / "setup.log"));
}

}  // namespace
