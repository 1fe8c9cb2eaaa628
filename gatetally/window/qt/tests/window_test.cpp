// The settlement tool's window on the offscreen platform, running real
// settlements against a test database.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <fstream>
#include <memory>
#include <optional>

#include "core/settlement.h"
#include "form1.h"
#include "testdb.h"
#include "window.h"
#include "window_run.h"

using gatetally::fixture::TestDatabase;
using gatetally::window::Form1;

namespace {

// Waits are for what the test expects; this bound only ends one that hangs.
constexpr int kBoundMs = 120000;

// Answers every box at once and remembers what it showed.
class RecordingPresenter : public gatetally::window::MessagePresenter {
  public:
    struct Shown {
        QString kind, title, text;
        bool starts_enabled;  // could a run be started while the box was up?
    };
    void information(const std::string &title, const std::string &text) override {
        record("information", title, text);
    }
    void error(const std::string &title, const std::string &text) override {
        record("error", title, text);
    }
    bool question(const std::string &title, const std::string &text) override {
        record("question", title, text);
        return answer;
    }
    bool answer = false;
    QWidget *form = nullptr;  // whose starts the boxes are shown over
    std::vector<Shown> shown;

  private:
    void record(const char *kind, const std::string &title, const std::string &text) {
        const bool starts = form->findChild<QWidget *>("Image1")->isEnabled() ||
                            form->findChild<QWidget *>("BitBtn1")->isEnabled();
        shown.push_back(
            {kind, QString::fromStdString(title), QString::fromStdString(text), starts});
    }
};

// One program start in a fresh current directory with a server file for a
// fresh test database and the folder bank_report.
struct Scene {
    Scene() {
        previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        QDir().mkdir("bank_report");
        db.write_server_file(std::filesystem::path(dir.path().toStdString()) / "server.ex");
        presenter.form = &form;
    }
    ~Scene() { QDir::setCurrent(previous); }

    QWidget *control(const char *name) { return form.findChild<QWidget *>(name); }
    QStringList log() {
        return qobject_cast<QPlainTextEdit *>(control("Memo3"))->toPlainText().split('\n');
    }
    QProgressBar *progress() { return qobject_cast<QProgressBar *>(control("ProgressBar1")); }
    QStringList reports() { return QDir("bank_report").entryList(QDir::Files); }

    // Clicks `start` and waits until the run has ended.
    bool run_by(const char *start) {
        QSignalSpy ended(&form, &Form1::runEnded);
        QTest::mouseClick(control(start), Qt::LeftButton);
        return ended.count() == 1 || ended.wait(kBoundMs);
    }

    QString previous;
    QTemporaryDir dir;
    TestDatabase db;
    gatetally::Settlement settlement;
    RecordingPresenter presenter;
    Form1 form{settlement, presenter};
};

// The log of a run over the sample data: three groups, by day.
const QStringList kSampleLog = {
    "POS 12", "tanggal 12/18/26", "total 15000", "jumlah 2", QString(25, '='), "",
    "POS 14", "tanggal 12/18/26", "total 3000",  "jumlah 1", QString(25, '='), "",
    "POS 12", "tanggal 12/19/26", "total 8000",  "jumlah 1", QString(25, '='), "",
};

// The log's lines of one run that logged `lines`: the test server's own
// warnings first (fsync off: one line), as every run gives them.
QStringList run_log(const QStringList &lines) {
    QStringList log;
    for (const auto &warning : gatetally::fixture::server_warnings())
        log << QString::fromStdString(warning);
    return log + lines;
}

// The whole log after runs that logged `lines` (an empty log reads as one
// empty line).
QStringList whole_log(const QStringList &lines) {
    return lines.isEmpty() ? QStringList{""} : lines;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        gatetally::window::configure_application();
        std::setlocale(LC_TIME, "C");  // the log's days in a known short format
    }

    // Names, captions, places and sizes at the designed size.
    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("visible");
        QTest::newRow("Form1") << "Form1"
                               << "SETTLEMENT v2.3" << QRect(0, 0, 564, 232) << true;
        QTest::newRow("Panel1") << "Panel1"
                                << "SETTLEMENT VRN" << QRect(0, 0, 564, 50) << true;
        QTest::newRow("Image1") << "Image1"
                                << "" << QRect(40, 64, 250, 134) << true;
        QTest::newRow("Memo3") << "Memo3"
                               << "" << QRect(305, 61, 255, 137) << true;
        QTest::newRow("ProgressBar1") << "ProgressBar1"
                                      << "" << QRect(0, 208, 564, 24) << true;
        QTest::newRow("BitBtn1") << "BitBtn1"
                                 << "BitBtn1" << QRect(8, 296, 128, 30) << true;
        QTest::newRow("Memo2") << "Memo2"
                               << "" << QRect() << false;
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        QFETCH(bool, visible);
        gatetally::Settlement settlement;
        RecordingPresenter presenter;
        Form1 form(settlement, presenter);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, kBoundMs));
        QWidget *widget = name == "Form1" ? &form : form.findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->isVisible(), visible);
        if (name == "Form1")
            QCOMPARE(QRect(QPoint(), form.size()), geometry);
        else if (visible)
            QCOMPARE(widget->geometry(), geometry);
        if (auto *label = qobject_cast<QLabel *>(widget); label && name == "Panel1")
            QCOMPARE(label->text(), caption);
        else if (auto *button = qobject_cast<QPushButton *>(widget))
            QCOMPARE(button->text(), caption);
        else if (name == "Form1")
            QCOMPARE(form.windowTitle(), caption);
    }

    // gatetally with no argument opens the window: it starts a desktop
    // application (here on a platform that does not exist, so it stops at
    // once) instead of printing its help.
    void no_argument_opens_window() {
        QProcess gatetally;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "no-such-platform");
        gatetally.setProcessEnvironment(environment);
        gatetally.start(GATETALLY_BINARY, QStringList());
        QVERIFY(gatetally.waitForFinished(kBoundMs));
        QCOMPARE(gatetally.readAllStandardOutput(), QByteArray());
        const QByteArray err = gatetally.readAllStandardError();
        QVERIFY2(err.contains("no-such-platform"), err.constData());
        // Qt's own reason, then what to do instead; exit 1, no abort.
        QVERIFY2(err.contains("no display was found") && err.contains("gatetally --run"),
                 err.constData());
        QCOMPARE(gatetally.exitStatus(), QProcess::NormalExit);
        QCOMPARE(gatetally.exitCode(), 1);
    }

    // A settings file that a headless run shares with the window (the nightly
    // service's holds log-file): the window takes its other settings and
    // passes the headless ones by with one note, never a usage error. On the
    // command line they stay misplaced (exit 64).
    void settings_file_with_headless_settings_opens_window() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            std::ofstream conf(QDir(dir.path()).filePath("gatetally.conf").toStdString());
            conf << "user = settlement\nlog-file = /var/log/gatetally/settlement.log\n"
                    "quiet = true\nreport-dir = /var/lib/gatetally/bank_report\n";
        }
        const struct {
            QStringList arguments;
            int exit_code;
            QByteArray err;
        } cases[] = {
            {{"--config", "gatetally.conf"},
             1,
             "gatetally: note: gatetally.conf, line 2: log-file; gatetally.conf, line 3: quiet: "
             "for --run and --dry-run only; the window does not use it\n"},
            {{"--config", "gatetally.conf", "--log-file", "x.log"},
             64,
             "gatetally: --log-file and -q go with --run or --dry-run\n"
             "(gatetally --help explains the options)\n"},
        };
        for (const auto &c : cases) {
            QProcess gatetally;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QT_QPA_PLATFORM", "no-such-platform");
            gatetally.setProcessEnvironment(environment);
            gatetally.setWorkingDirectory(dir.path());
            gatetally.start(GATETALLY_BINARY, c.arguments);
            QVERIFY(gatetally.waitForFinished(kBoundMs));
            QCOMPARE(gatetally.exitCode(), c.exit_code);
            const QByteArray err = gatetally.readAllStandardError();
            QVERIFY2(err.startsWith(c.err), err.constData());
            if (c.exit_code == 1)  // the window's start, stopped for want of a display
                QVERIFY2(err.contains("no display was found"), err.constData());
        }
    }

    // The look: white form, centred; blue title panel with bold white 27-pixel
    // letters; a picture stretched to Image1; a glyph on the button.
    void appearance() {
        gatetally::Settlement settlement;
        RecordingPresenter presenter;
        Form1 form(settlement, presenter);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, kBoundMs));
        QCOMPARE(QGuiApplication::applicationName(), QString("KAV settlement"));
        QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(form.autoFillBackground());
        const QPoint centre = form.screen()->availableGeometry().center();
        QVERIFY((form.frameGeometry().center() - centre).manhattanLength() <= 1);

        auto *panel = form.findChild<QLabel *>("Panel1");
        QCOMPARE(panel->palette().color(QPalette::Window), QColor(Qt::blue));
        QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(Qt::white));
        QCOMPARE(panel->font().pixelSize(), 27);
        QVERIFY(panel->font().bold());

        auto *image = form.findChild<QLabel *>("Image1");
        QVERIFY(image->hasScaledContents());
        QVERIFY(!image->pixmap().isNull());
        QVERIFY(!form.findChild<QPushButton *>("BitBtn1")->icon().isNull());
    }

    // A click on the picture and one on the button each run a whole
    // settlement: the log lines, the progress bar at 3 of 3, three report
    // files, the closing message, and the starts disabled until it was closed.
    void run_settles_data() {
        QTest::addColumn<QString>("start");
        QTest::newRow("picture") << "Image1";
        QTest::newRow("button") << "BitBtn1";
    }
    void run_settles() {
        QFETCH(QString, start);
        Scene scene;
        scene.db.load_sample_data();
        scene.form.show();
        QSignalSpy steps(scene.progress(), &QProgressBar::valueChanged);
        QVERIFY(scene.run_by(qPrintable(start)));

        QCOMPARE(scene.log(), run_log(kSampleLog));
        QCOMPARE(scene.progress()->maximum(), 3);
        QCOMPARE(scene.progress()->value(), 3);
        QList<int> positions;
        for (const auto &step : steps)
            positions << step.at(0).toInt();
        QCOMPARE(positions, QList<int>({1, 2, 3}));
        QCOMPARE(scene.reports().size(), 3);
        QCOMPARE(scene.db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
                 std::string("5"));

        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        const auto &closing = scene.presenter.shown[0];
        QCOMPARE(closing.kind, QString("information"));
        QCOMPARE(closing.text, QString("settlement sudah selesai semua!!!!"));
        QVERIFY(!closing.starts_enabled);
        QVERIFY(scene.control("Image1")->isEnabled());
        QVERIFY(scene.control("BitBtn1")->isEnabled());
        QVERIFY(qobject_cast<QPlainTextEdit *>(scene.control("Memo2"))->toPlainText().isEmpty());
    }

    // No unsettled payment: nothing logged, no file, the bar empty, and the
    // closing message all the same.
    void run_on_empty_database() {
        Scene scene;
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        QCOMPARE(scene.log(), whole_log(run_log({})));
        QCOMPARE(scene.progress()->value(), 0);
        QVERIFY(scene.reports().isEmpty());
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.presenter.shown[0].kind, QString("information"));
    }

    // A second run in the same program start appends to the log, and its
    // group index starts again at 01.
    void second_run_appends() {
        Scene scene;
        scene.db.load_sample_data();
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        const QStringList first_reports = scene.reports();
        scene.db.add_payment({.pos = "14",
                              .exit_time = "2026-12-20 09:00:00",
                              .rep_content = gatetally::fixture::report_record(
                                  "0000000000067890", "TERM0014", 0x1388)});
        QVERIFY(scene.run_by("BitBtn1"));
        const QStringList second = {"POS 14",   "tanggal 12/20/26", "total 5000",
                                    "jumlah 1", QString(25, '='),   ""};
        QCOMPARE(scene.log(), run_log(kSampleLog) + run_log(second));
        QCOMPARE(scene.progress()->maximum(), 1);
        QCOMPARE(scene.progress()->value(), 1);
        QStringList added = scene.reports();
        for (const QString &name : first_reports)
            added.removeOne(name);
        QCOMPARE(added.size(), 1);
        QCOMPARE(added[0].mid(12, 2), QString("01"));
        QCOMPARE(scene.presenter.shown.size(), size_t(2));
    }

    // While a run waits for the database the window goes on handling events,
    // both starts are disabled and further clicks start nothing.
    void run_keeps_window_responsive() {
        Scene scene;
        scene.db.load_sample_data();
        scene.form.show();

        // Hold the payments table so the run's first statement has to wait.
        // Should the run block the window's thread, the server ends this
        // session after two minutes and the checks below fail instead of hanging.
        auto blocker = scene.db.connect();
        pqxx::work hold(*blocker);
        hold.exec("SET idle_in_transaction_session_timeout = '120s'");
        hold.exec("LOCK TABLE transaksi_parkir IN ACCESS EXCLUSIVE MODE");

        QSignalSpy ended(&scene.form, &Form1::runEnded);
        QTest::mouseClick(scene.control("Image1"), Qt::LeftButton);
        // The click came back while the table is still held: the holding
        // session is alive (it would have been ended had the click waited).
        QCOMPARE(hold.exec("SELECT 1").size(), 1);
        QCOMPARE(ended.count(), 0);
        QVERIFY(scene.form.running());
        QVERIFY(!scene.control("Image1")->isEnabled());
        QVERIFY(!scene.control("BitBtn1")->isEnabled());
        QTest::mouseClick(scene.control("BitBtn1"), Qt::LeftButton);
        QTest::mouseClick(scene.control("Image1"), Qt::LeftButton);
        QMetaObject::invokeMethod(&scene.form, "BitBtn1Click");

        // The hidden memo holds the server file's lines, without the password.
        const QStringList server =
            qobject_cast<QPlainTextEdit *>(scene.control("Memo2"))->toPlainText().split('\n');
        QCOMPARE(server.size(), 5);
        QCOMPARE(server[2], QString("********"));
        QCOMPARE(server[3], QString::fromStdString(scene.db.name()));

        // The event loop still runs: a posted call arrives.
        bool delivered = false;
        QMetaObject::invokeMethod(
            &scene.form, [&] { delivered = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(delivered, kBoundMs);
        QCOMPARE(ended.count(), 0);
        QVERIFY(scene.form.running());

        hold.commit();
        QVERIFY(ended.wait(kBoundMs));
        QCOMPARE(scene.log(), run_log(kSampleLog));  // one run only
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.reports().size(), 3);
    }

    // A run that fails shows its message in the error box titled "KAV
    // settlement", not the closing message; the operator can go on, and the
    // next run starts from the beginning and appends to the log.
    void failed_run_leaves_window_usable() {
        Scene scene;
        scene.db.load_sample_data();
        scene.form.show();
        QVERIFY(QFile::remove("server.ex"));

        QVERIFY(scene.run_by("Image1"));
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        const auto failure = scene.presenter.shown[0];
        QCOMPARE(failure.kind, QString("error"));
        QCOMPARE(failure.title, QString("KAV settlement"));
        QVERIFY2(failure.text.contains("server.ex"), qPrintable(failure.text));
        QVERIFY(!failure.starts_enabled);
        QCOMPARE(scene.log(), QStringList{""});  // it ended before connecting
        QCOMPARE(scene.progress()->value(), 0);
        QVERIFY(scene.reports().isEmpty());
        QVERIFY(scene.control("Image1")->isEnabled());
        QVERIFY(scene.control("BitBtn1")->isEnabled());

        scene.db.write_server_file(std::filesystem::path(scene.dir.path().toStdString()) /
                                   "server.ex");
        QVERIFY(scene.run_by("BitBtn1"));
        QCOMPARE(scene.presenter.shown.size(), size_t(2));
        QCOMPARE(scene.presenter.shown[1].text, QString("settlement sudah selesai semua!!!!"));
        QCOMPARE(scene.log(), run_log(kSampleLog));
        QCOMPARE(scene.reports().size(), 3);
    }

    // The picture has the keyboard focus, shown by a frame, and Enter, Return
    // or Space on it run a whole settlement; Tab never lands on the hidden
    // button.
    void keyboard_starts_run_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void keyboard_starts_run() {
        QFETCH(int, key);
        Scene scene;
        scene.db.load_sample_data();
        scene.form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scene.form, kBoundMs));
        scene.form.activateWindow();
        QWidget *image = scene.control("Image1");
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), image, kBoundMs);

        // The frame: the picture with the focus is not the picture without.
        const QImage focused = image->grab().toImage();
        image->clearFocus();
        const QImage unfocused = image->grab().toImage();
        QVERIFY(focused != unfocused);
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &scene.form,
                            Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != scene.control("BitBtn1"));
        }
        image->setFocus();

        QSignalSpy ended(&scene.form, &Form1::runEnded);
        QTest::keyClick(image, Qt::Key(key));
        QVERIFY(ended.count() == 1 || ended.wait(kBoundMs));
        QCOMPARE(scene.log(), run_log(kSampleLog));
        QCOMPARE(scene.reports().size(), 3);
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.presenter.shown[0].kind, QString("information"));
        // After the run the keyboard can start the next one.
        QCOMPARE(QApplication::focusWidget(), image);
        QVERIFY(image->isEnabled());
    }

    // Closing the window during a run asks whether to wait for its end. Yes:
    // the run goes on to its end, every group settled, and then the window
    // closes without the closing message. No: the window stays, and the run
    // ends as usual.
    void close_during_run_data() {
        QTest::addColumn<bool>("wait");
        QTest::newRow("wait, then close") << true;
        QTest::newRow("keep the window") << false;
    }
    void close_during_run() {
        QFETCH(bool, wait);
        Scene scene;
        scene.db.load_sample_data();
        scene.presenter.answer = wait;
        scene.form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scene.form, kBoundMs));

        // The run waits on the payments table until the test lets it go.
        auto blocker = scene.db.connect();
        pqxx::work hold(*blocker);
        hold.exec("SET idle_in_transaction_session_timeout = '120s'");
        hold.exec("LOCK TABLE transaksi_parkir IN ACCESS EXCLUSIVE MODE");
        QSignalSpy ended(&scene.form, &Form1::runEnded);
        QTest::mouseClick(scene.control("Image1"), Qt::LeftButton);
        QVERIFY(scene.form.running());

        QVERIFY(!scene.form.close());
        QVERIFY(scene.form.isVisible());
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.presenter.shown[0].kind, QString("question"));
        QCOMPARE(scene.presenter.shown[0].title, QString("KAV settlement"));
        QVERIFY2(scene.presenter.shown[0].text.contains("Wait for the run to end"),
                 qPrintable(scene.presenter.shown[0].text));
        if (wait) {  // asked once only
            QVERIFY(!scene.form.close());
            QCOMPARE(scene.presenter.shown.size(), size_t(1));
        }
        QVERIFY(scene.form.running());
        QCOMPARE(scene.reports().size(), 0);

        hold.commit();
        QVERIFY(ended.wait(kBoundMs));
        QCOMPARE(scene.log(), run_log(kSampleLog));
        QCOMPARE(scene.reports().size(), 3);
        QCOMPARE(scene.db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
                 std::string("5"));
        QCOMPARE(scene.form.isVisible(), !wait);
        QCOMPARE(scene.presenter.shown.size(), size_t(wait ? 1 : 2));
        if (!wait) {
            QCOMPARE(scene.presenter.shown[1].text, QString("settlement sudah selesai semua!!!!"));
            QVERIFY(scene.form.close());  // no run: it closes at once
        }
    }

    // The window's runs take the command line's settings: another server file
    // and report folder.
    void run_paths_are_used() {
        Scene scene;
        scene.db.load_sample_data();
        QVERIFY(QDir().mkdir("reports"));
        QVERIFY(QFile::rename("server.ex", "parking.ex"));
        gatetally::RunPaths paths;
        paths.server_file = "parking.ex";
        paths.report_dir = "reports";
        scene.form.setRunPaths(paths);
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        QCOMPARE(scene.presenter.shown.back().kind, QString("information"));
        QCOMPARE(QDir("reports").entryList(QDir::Files).size(), 3);
        QVERIFY(scene.reports().isEmpty());
    }

    // A server file that others can read: the warning in the window's log
    // before the run's lines.
    void server_file_warning_in_log() {
        Scene scene;
        scene.db.load_sample_data();
        QFile::setPermissions("server.ex", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther);
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        const QStringList log = scene.log();
        QVERIFY2(log[0].startsWith("warning: the server file ") &&
                     log[0].contains("can be read by its group or others (mode 0644)"),
                 qPrintable(log[0]));
        QCOMPARE(log.mid(1), run_log(kSampleLog));
    }

    // The hidden memo's lines of a server file saved with a byte-order mark
    // and holding control characters: the mark left out, each line escaped,
    // the password line masked whatever its length.
    void server_lines_are_escaped() {
        QTemporaryDir dir;
        const std::filesystem::path file = dir.filePath("server.ex").toStdString();
        std::ofstream(file, std::ios::binary)
            << "\xEF\xBB\xBF"
               "db\x1B[2J\r\nnote\xC2\x9B\tx\r\nx\r\ncaf\xC3\xA9\r\n5432\r\n";
        const std::vector<std::string> expected = {"db\\x1B[2J", "note\\u009B\\tx", "********",
                                                   "caf\xC3\xA9", "5432"};
        QCOMPARE(gatetally::window::server_lines_shown(file), expected);
    }

    // While another run (another window, the command line, another
    // computer) holds the database, a click stops at once with the error
    // box; nothing is marked or written.
    void run_while_another_runs() {
        Scene scene;
        scene.db.load_sample_data();
        auto other = scene.db.connect();
        pqxx::nontransaction holder(*other);
        holder.exec("SELECT pg_advisory_lock(" + std::to_string(0x4741544554414C59) + ")");
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.presenter.shown[0].kind, QString("error"));
        QVERIFY2(scene.presenter.shown[0].text.startsWith(
                     "a settlement run is already in progress on this database"),
                 qPrintable(scene.presenter.shown[0].text));
        QCOMPARE(scene.log(), whole_log(run_log({})));
        QVERIFY(scene.reports().isEmpty());
        QCOMPARE(scene.db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
                 std::string("0"));

        holder.exec("SELECT pg_advisory_unlock(" + std::to_string(0x4741544554414C59) + ")");
        QVERIFY(scene.run_by("BitBtn1"));
        QCOMPARE(scene.presenter.shown[1].text, QString("settlement sudah selesai semua!!!!"));
        QCOMPARE(scene.reports().size(), 3);
    }

    // The client library's and the server's words in the error box: on one
    // line, its lines joined, not escaped; no piece of a password that
    // quoting and escaping trip over, in the box or the log.
    void libpq_messages_in_the_error_box() {
        Scene scene;
        scene.db.load_sample_data();
        const gatetally::fixture::ReadingRole role(scene.db);
        const std::string host = gatetally::fixture::environment("PGHOST");
        const std::string free_port = gatetally::fixture::unused_port();
        const std::string odd = gatetally::fixture::kOddPassword;
        {
            std::ofstream server("server.ex", std::ios::binary);
            server << host << "\r\nx\r\n"
                   << odd << "\r\n"
                   << scene.db.name() << "\r\n"
                   << free_port << "\r\n";
        }
        QFile::setPermissions("server.ex", QFile::ReadOwner | QFile::WriteOwner);
        const struct {
            const char *what;
            std::optional<std::string> conninfo;  // none: the server file
            std::string box;
        } cases[] = {
            {"a connection string libpq can't read",
             "postgresql://" + role.name() + ":" + odd + "@" + host + "/" + scene.db.name(),
             "the connection string of --conninfo can't be read (it is not shown, as it may "
             "hold a password): a % in the URI is not followed by two hexadecimal digits (a % "
             "of a password is written %25)"},
            {"a server that is not running", std::nullopt,
             "cannot connect to the database " + scene.db.name() + " on " + host + ":" + free_port +
                 ": connection to server at \"" + host + "\", port " + free_port +
                 " failed: Connection refused; Is the server running on that host and accepting "
                 "TCP/IP connections?"},
            {"a statement the role may not run", role.conninfo(),
             "the role " + role.name() +
                 " lacks rights that the run uses; nothing was marked or written. Give them, as "
                 "the "
                 "owner of the tables, with:\nGRANT UPDATE (rep_has_settle) ON transaksi_parkir "
                 "TO " +
                 role.name() + ";"},
        };
        scene.form.show();
        for (const auto &c : cases) {
            gatetally::RunPaths paths;
            paths.conninfo = c.conninfo;
            scene.form.setRunPaths(paths);
            scene.presenter.shown.clear();
            QVERIFY(scene.run_by("Image1"));
            QCOMPARE(scene.presenter.shown.size(), size_t(1));
            QCOMPARE(scene.presenter.shown[0].kind, QString("error"));
            QCOMPARE(scene.presenter.shown[0].text, QString::fromStdString(c.box));
            const QString mark = QString::fromStdString(gatetally::fixture::kOddMark);
            QVERIFY2(!scene.log().join('\n').contains(mark), c.what);
        }
        QVERIFY(scene.reports().isEmpty());
        QCOMPARE(scene.db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
                 std::string("0"));
    }

    // A group whose amounts don't convert is skipped with its reason after
    // its POS and tanggal lines, nothing of it marked; the other groups keep
    // their files, and the error box lists the skipped group.
    void run_with_a_bad_group() {
        Scene scene;
        scene.db.load_sample_data();
        scene.db.exec(
            "UPDATE transaksi_parkir SET rep_content = 'NOT A RECORD WITH AN AMOUNT' "
            "WHERE waktu_keluar::date = '2026-12-19' AND rep_bank = '3'");
        scene.form.show();
        QVERIFY(scene.run_by("Image1"));
        QCOMPARE(scene.presenter.shown.size(), size_t(1));
        QCOMPARE(scene.presenter.shown[0].kind, QString("error"));
        const QString box = scene.presenter.shown[0].text;
        QVERIFY2(box.contains("POS 12, day 2026-12-19 was skipped: the amount digits"),
                 qPrintable(box));
        const QStringList log = scene.log().mid(run_log({}).size());
        QCOMPARE(scene.log().mid(0, run_log({}).size()), run_log({}));
        QCOMPARE(log.mid(0, 14), kSampleLog.mid(0, 14));
        QVERIFY2(log.value(14).startsWith("skipped, nothing of it marked: "),
                 qPrintable(log.value(14)));
        QCOMPARE(log.mid(15), (QStringList{QString(25, '='), ""}));
        QCOMPARE(scene.progress()->value(), 3);
        QCOMPARE(scene.reports().size(), 2);
        QCOMPARE(scene.db.value("SELECT count(*) FROM transaksi_parkir WHERE "
                                "waktu_keluar::date = '2026-12-19' AND rep_has_settle = 1"),
                 std::string("0"));
        QVERIFY(scene.control("Image1")->isEnabled());
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
