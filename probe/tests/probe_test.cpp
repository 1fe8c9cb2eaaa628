// The probe's window on the offscreen platform, against the real library:
// what one press of Button1 shows and leaves on disk.
#include <QDate>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sstream>

#include "form1.h"
#include "samples.h"

namespace {

// Drives the real Form1 with simulated clicks and compares the messages and the files with values
// worked out from the sample records. A recording presenter takes the place of the modal box, so a
// click runs through all four calls without waiting for an answer. Each test runs in a temporary
// current directory, because the library writes its folders relative to it. The sample records
// have their own tests, since the expected file contents are built from them.
class RecordingPresenter : public probe::MessagePresenter {
  public:
    void show(QWidget *, const QString &text) override { shown << text; }
    QStringList shown;
};

// The texts one press should show, in call order; two presses are expected as this list added to
// itself.
QStringList messages(const char *outcome) {
    QStringList list;
    for (const char *bank : {"BNI", "MANDIRI", "BRI", "BCA"})
        list << QStringLiteral("Settlement %1\r\n%2").arg(bank, outcome);
    return list;
}

std::string read_file(const QString &path) {
    // Binary, so that line breaks are compared byte for byte. A file that can't be opened reads as
    // an empty string, so an expected empty file also needs a check that it exists.
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_upper_hex(const std::string &s) {
    // An empty string passes too; samples() compares the length first.
    return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

class ProbeTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test runs this before each test function and each data row, so no files carry over from
    // one to the next.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        previous_ = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_->path()));
    }
    void cleanup() {
        // Leave the directory before it is removed: some systems refuse to delete the current
        // directory of a process.
        QDir::setCurrent(previous_);
        dir_.reset();
    }

    void window_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("form") << "Form1"
                              << "Form1" << QRect(360, 145, 320, 240);
        QTest::newRow("button") << "Button1"
                                << "Button1" << QRect(56, 72, 177, 76);
    }
    void window() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        RecordingPresenter presenter;
        probe::Form1 form(presenter);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 120000));  // ends a hang
        QWidget *widget = name == "Form1" ? &form : form.findChild<QWidget *>(name);
        QVERIFY(widget);
        // The form's place is that of its frame, its size that of its client area.
        QCOMPARE(QRect(widget->pos(), widget->size()), geometry);
        if (auto *button = qobject_cast<QPushButton *>(widget))
            QCOMPARE(button->text(), caption);
        else
            QCOMPARE(widget->windowTitle(), caption);
    }

    // Upper-case hexadecimal only, the lengths and the fields the writers read.
    void samples_data() {
        using namespace probe::samples;
        QTest::addColumn<std::string>("record");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("first");
        QTest::addColumn<std::string>("field");
        // No field is singled out for BNI: the first character is compared with itself, and the
        // row serves the length and the alphabet.
        QTest::newRow("BNI") << kBni << 202 << 1 << kBni.substr(0, 1);
        QTest::newRow("Mandiri amount") << kMandiri << 94 << 47 << std::string("0A000000");
        QTest::newRow("Mandiri last amount") << kMandiri << 94 << 55 << std::string("DBC00B00");
        for (int i = 0; i < 3; ++i)
            QTest::addRow("BRI %d amount", i + 1) << kBri[i] << 77 << 29 << std::string("00000001");
        // Year, month and day, and time lie next to each other: 4 + 4 + 6 characters from 23 to
        // 36.
        QTest::newRow("BCA moment") << kBca << 185 << 23 << std::string("20181015154202");
        QTest::newRow("BCA balance and amount")
            << kBca << 185 << 37 << std::string("00009999840000000010");
        QTest::newRow("BCA terminal") << kBca << 185 << 136 << std::string("01234567");
    }
    void samples() {
        QFETCH(std::string, record);
        QFETCH(int, length);
        QFETCH(int, first);
        QFETCH(std::string, field);
        QCOMPARE(int(record.size()), length);
        QVERIFY(is_upper_hex(record));
        // `first` counts from 1 and substr from 0, so character 47 is index 46. The length check
        // above returns on a mismatch, which keeps substr from starting beyond the end.
        QCOMPARE(record.substr(first - 1, field.size()), field);
    }
    void bri_records_differ() {
        using probe::samples::kBri;
        QVERIFY(kBri[0] != kBri[1] && kBri[1] != kBri[2] && kBri[0] != kBri[2]);
    }

    // Two presses on one day: four successes in order each time, and the
    // files of the four writers in that day's folders, overwritten in place.
    void press_writes_four_files() {
        RecordingPresenter presenter;
        probe::Form1 form(presenter);
        form.show();
        auto *button = form.findChild<QPushButton *>("Button1");
        QVERIFY(button);

        // The day is read before and after the presses; if the two differ, the folder that each
        // file went to is unknown and the test is skipped.
        const QString day_before = QDate::currentDate().toString("ddMMyyyy");
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        const QString day_after = QDate::currentDate().toString("ddMMyyyy");
        QCOMPARE(presenter.shown, messages("Berhasil !") + messages("Berhasil !"));

        if (day_before != day_after)
            QSKIP("the presses ran across midnight");
        const QString day = day_after;

        // The four BNI arguments of make_call joined without separators: 15 + 8 characters, then
        // the date and the time.
        const QString bni = "SettlementBNI/" + day +
                            "/01234567891234501234567"
                            "20171201125959";
        const QString mandiri = "SettlementMANDIRI/" + day +
                                "/000300020123456701221020182048221020182048"
                                "2087";
        const QString bri =
            "SettlementBRI/" + day + "/808147_000001987110004_20180828144519_01.bri";
        const QString bca = "SettlementBCA/" + day + "/20181030EPC00001001103011.txn";
        for (const QString &path :
             {bni + ".txt", bni + ".ok", mandiri + ".txt", mandiri + ".ok", bri, bca})
            QVERIFY2(QFile::exists(path), qPrintable(path));
        // Exactly one day folder under each bank, so the second press has added no other.
        for (const char *folder :
             {"SettlementBNI", "SettlementMANDIRI", "SettlementBRI", "SettlementBCA"})
            QCOMPARE(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{day});

        // BNI: header, the record padded to 218 twice, the trailer with its CRC.
        const std::string bni_record = probe::samples::kBni + std::string(16, ' ') + "\n";
        const std::string bni_file = read_file(bni + ".txt");
        // The header is 3 + 23 characters and a line break, 27 in all; each record is 202 + 16 =
        // 218 characters and a line break, 219.
        QCOMPARE(bni_file.substr(0, 27 + 2 * 219),
                 "H0101234567891234501234567\n" + bni_record + bni_record);
        // 27 + 438 + 15 = 480 bytes. Had the second press appended instead of overwriting, the
        // file would be longer.
        QCOMPARE(bni_file.size(), size_t(27 + 2 * 219 + 15));
        // Only the record count at the start of the trailer is compared; its other 8 bytes are
        // covered by the size alone.
        QCOMPARE(bni_file.substr(27 + 2 * 219, 7), std::string("T000002"));
        QCOMPARE(read_file(bni + ".ok"), std::string());

        // Mandiri: four lines, 20 over two records.
        const std::string mandiri_file = read_file(mandiri + ".txt");
        // PREPAID, the line count in 8 digits, then the sum in 12: 10 + 10 = 20, without decimals,
        // unlike BRI and BCA.
        QCOMPARE(mandiri_file.substr(0, 27), std::string("PREPAID00000004000000000020"));
        QCOMPARE(read_file(mandiri + ".ok"), std::string());

        // BRI: 3 over three records, the records as given.
        std::string bri_expected = "00000003000000000300\n";
        // In the header above, 3 records of amount 1 give the count 00000003 and the sum
        // 000000000300, which is 3 with two decimals.
        for (const auto &record : probe::samples::kBri)
            bri_expected += record + "\n";
        QCOMPARE(read_file(bri), bri_expected);

        // BCA: header, one detail record and a trailer with 1 sale of 10.
        const std::string card = "0145500012345678";
        // Amount and balance are the record's 10 digits followed by 00, so 0000000010 becomes
        // 000000001000. The merchant ID is filled with zeros on the left to 15 digits.
        const std::string detail = "0220" + card + "2512" + "000000001000" + "000001" + "154202" +
                                   "1015" + "021" + "006" + "00" + "01234567" + "000885000100000" +
                                   "000001" + "1" + "00" + "251231" + card + "000099998400" +
                                   "0012345678" + "875B09F482A3BB9C" + "00002A" + "5B42B906" +
                                   "6F18B2D4AB81CFAD" + "00000017" + "76A1" + "8DDAAA57683B2D1D" +
                                   "2018" + "D3F3E140" + "02" + "1F50EBEEBE99CD03EF8D";
        // 62 characters of fields and 182 spaces make 244, the same length as the detail record.
        const std::string trailer = std::string("0500") + "EPC00001" + "000885000100000" +
                                    "000001" + "001" + "000000001000" + "103011" + "1030" + "2018" +
                                    std::string(182, ' ');
        // Checks the expected text itself, so a slip in the pieces above shows up before the file
        // is compared.
        QCOMPARE(detail.size(), size_t(244));
        QCOMPARE(read_file(bca), "BULKFILE02" + detail + trailer);
    }

    // Regular files where the writers' folders should be: no folder can be
    // made, and every call reports its failure, in the same order.
    void press_without_folders_fails_four_times() {
        for (const char *blocker :
             {"SettlementBNI", "SettlementMANDIRI", "SettlementBRI", "SettlementBCA"}) {
            QFile file(blocker);
            // Opening for writing creates the empty file; it is closed when `file` goes out of
            // scope.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        RecordingPresenter presenter;
        probe::Form1 form(presenter);
        form.show();
        QTest::mouseClick(form.findChild<QPushButton *>("Button1"), Qt::LeftButton);
        QCOMPARE(presenter.shown, messages("Gagal !"));
        // The failed calls must not have written anything into the blocking files.
        for (const char *blocker :
             {"SettlementBNI", "SettlementMANDIRI", "SettlementBRI", "SettlementBCA"})
            QCOMPARE(QFileInfo(blocker).size(), 0);
    }

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString previous_;
};

// Makes the QApplication that the widgets need. The moc output is included below because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ProbeTest)
#include "probe_test.moc"
