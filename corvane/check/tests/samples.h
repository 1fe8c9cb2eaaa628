// Settlement files of the worked examples, byte for byte as the library
// writes them, with the arguments and records that produce them. Shared by the
// command line tests and the in-process verify tests.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::samples {

namespace fs = std::filesystem;

// Printable report records of a given length, different per seed.
inline std::string hex_text(size_t n, unsigned seed) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same text on any platform with
    // 32-bit unsigned. The digit comes from bits 16 to 19, because the low bits of such a
    // generator repeat after a short period.
    std::string s;
    unsigned v = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        s.push_back("0123456789ABCDEF"[(v >> 16) & 15]);
    }
    return s;
}

// The line end follows the last record too, which is what check_bri expects of a whole file.
inline std::string lines_of(const std::vector<std::string> &records, const char *end = "\n") {
    std::string s;
    for (const auto &r : records)
        s += r + end;
    return s;
}

// Eight lower-case digits, zero-padded: the form check_bni demands of the check field.
inline std::string crc_hex(const std::string &bytes) {
    char buf[16];
    std::snprintf(
        buf, sizeof buf, "%08lx",
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    return buf;
}

// --- the files of the worked examples, as the library writes them ---------

inline const std::vector<std::string> kBniArgs = {
    "--merchant-id", "012345678912345", "--terminal-id", "01234567",
    "--date-settle", "20171201",        "--time-settle", "125959"};
inline const std::string kBniName = "0123456789123450123456720171201125959.txt";
// Both records use seed 1 and are therefore identical. Their 202 characters are padded to 218 in
// the file.
inline const std::vector<std::string> kBniRecords = {hex_text(202, 1), hex_text(202, 1)};

// The sizes are 27 bytes of header line, two record lines of 219 and a trailer of 15, 480 in all.
// The check field is computed with eight zeros standing where it will go, so it can be appended
// last without changing its own input.
inline std::string bni_file() {
    std::string f =
        "H01012345678912345"
        "01234567\n";
    // A record must not exceed 218 characters, or the unsigned subtraction wraps to a huge
    // padding.
    for (const auto &r : kBniRecords)
        f += r + std::string(218 - r.size(), ' ') + "\n";
    // The count is written out, so it has to be changed together with kBniRecords.
    f += "T000002";
    return f + crc_hex(f + "00000000");
}

inline const std::vector<std::string> kMandiriArgs = {
    "--inst-id",          "0003",        "--shift-id",      "0002",
    "--terminal-id",      "01234567",    "--date-time-trx", "221020182048",
    "--date-time-settle", "221020182048"};
inline const std::string kMandiriName = "0003000201234567012210201820482210201820482087.txt";
// Characters 47 to 54 hold 0A000000, hexadecimal with the low byte first: 10. The next eight,
// DBC00B00, are 0x000BC0DB, or 770267. The file carries both as decimal, 00000010 and 00770267.
inline const std::vector<std::string> kMandiriRecords = {
    "603298400000020200020D706E81641A1C0123456701200A000000DBC00B00160517215543220B00008F03034CB7"
    "41"};

// The header holds the line count 3 (header, record, trailer), the total 10, shift ID 0002,
// institution ID 0003 and the day. The day has to equal the daily folder's name for check_mandiri
// to accept it. The record gains the shift ID and sequence number 000001, and the trailer repeats
// 0003 with a record count of 1.
inline std::string mandiri_file(const std::string &day) {
    return "PREPAID00000003000000000010"
           "0002"
           "0003" +
           day +
           "\x03\n"
           "603298400000020200020D706E81641A1C0123456701200000001000770267160517215543220B00008F03"
           "034CB741"
           "0002"
           "000001\x03\n"
           "0003"
           "00000001\x03\n";
}

inline const std::vector<std::string> kBriArgs = {
    "--proc-code",        "808147",         "--merchant-id",  "000001987110004",
    "--date-time-settle", "20180828144519", "--batch-settle", "01"};
inline const std::string kBriName = "808147_000001987110004_20180828144519_01.bri";

// The 28 characters in front put the amount 00000001 at characters 29 to 36, where check_bri reads
// it. Three records of 1 give the total 3 in bri_file's header.
inline std::vector<std::string> bri_records() {
    std::vector<std::string> records;
    for (unsigned i = 0; i < 3; ++i)
        records.push_back(hex_text(28, 10 + i) + "00000001" + hex_text(41, 20 + i));
    return records;
}

inline std::string bri_file() {
    return "00000003"
           "0000000003"
           "00\n" +
           lines_of(bri_records());
}

inline const std::vector<std::string> kBcaArgs = {"--date-settle", "20181030",   "--terminal-id",
                                                  "EPC00001",      "--batch-no", "001",
                                                  "--time-settle", "103011"};
inline const std::string kBcaName = "20181030EPC00001001103011.txn";

// The BCA report record, field by field (1-based positions in comments).
struct BcaRecord {
    // The fields are joined without separators, so a value of another width shifts what follows it
    // in both text() and detail().
    std::string card = "6013500100006114";       // 1-16
    std::string purse_expiry = "991231";         // 17-22
    std::string year = "2018";                   // 23-26
    std::string date = "1015";                   // 27-30
    std::string time = "154202";                 // 31-36
    std::string balance = "0000999984";          // 37-46
    std::string amount = "0000000010";           // 47-56
    std::string update = "1";                    // 57
    std::string psam = "A1B2C3D4";               // 58-65
    std::string ttc = "00000042";                // 66-73
    std::string rterm = "0123456789ABCDEF";      // 74-89
    std::string cterm = "FEDCBA9876543210";      // 90-105
    std::string ccard = "11223344";              // 106-113
    std::string ctc = "000123";                  // 114-119
    std::string cdc = "7654";                    // 120-123
    std::string mid = "885000100000";            // 124-135
    std::string tid = "01234567";                // 136-143
    std::string trn = "0000000000000777";        // 144-159
    std::string version = "02";                  // 160-161
    std::string expiry = "2512";                 // 162-165
    std::string other = "00000000000000000000";  // 166-185

    // The 185 characters of the report record, in the order of the fields above.
    std::string text() const {
        return card + purse_expiry + year + date + time + balance + amount + update + psam + ttc +
               rterm + cterm + ccard + ctc + cdc + mid + tid + trn + version + expiry + other;
    }
    // The 244 characters of a detail record. check_bca finds the amount at offset 24, count6 at 36
    // and again at 83, and the merchant ID with its three leading zeros at 68. The amount's 10
    // digits are followed by 00.
    std::string detail(const std::string &count6) const {
        return "0220" + card + expiry + amount + "00" + count6 + time + date +
               "021"
               "006"
               "00" +
               tid + "000" + mid + count6 + update + card.substr(6, 2) + purse_expiry + card +
               balance + "00" + card.substr(6, 10) + rterm + ctc + ccard + cterm + ttc + cdc + trn +
               year + psam + version + other;
    }
};

// The parts are 10 characters of header, one detail record of 244 and a trailer of 244. The
// trailer repeats the record's merchant ID, then gives the sales count 001 and the amount 10 with
// 00 behind it.
inline std::string bca_file() {
    const BcaRecord r;
    return "BULKFILE02" + r.detail("000001") +
           "0500"
           "EPC00001"
           "000" +
           r.mid +
           "000001"
           "001"
           "000000001000"
           "103011"
           "1030"
           "2018" +
           std::string(182, ' ');
}

inline const std::vector<std::string> kSingleArgs = {
    "--kode-operator",  "07",           "--kode-lokasi", "0101", "--date-time-trx", "201220260800",
    "--date-time-sett", "201220262300", "--sequence",    "3"};
inline const std::string kSingleName =
    "070101201220260800201220262300"
    "0000_3.txt";
inline const std::vector<std::string> kSingleTotals = {
    "--total-trx-mandiri", "1", "--total-amount-mandiri", "1000",
    "--total-trx-bca",     "1", "--total-amount-bca",     "2000"};

// The last eight digits are hexadecimal: 3E8 is 1000 and 7D0 is 2000, the amounts that
// kSingleTotals and the issuer lines give in decimal.
inline std::vector<std::string> single_records() {
    return {"0" + hex_text(448, 30) + "000003E8", "5" + hex_text(448, 31) + "000007D0"};
}

// The 448 characters between the leading digit and the hexadecimal amount are what reaches the
// file. The default trailer counts 2 issuer lines and 6 lines: header, two issuer lines, two
// records and the trailer itself, which has no line end.
inline std::string single_file(const char *trailer =
                                   "07"
                                   "02"
                                   "0006") {
    auto records = single_records();
    return "000002"
           "000003000\n"
           "01"
           "000001"
           "000001000\n"
           "05"
           "000001"
           "000002000\n" +
           records[0].substr(1, 448) + "\n" + records[1].substr(1, 448) + "\n" + trailer;
}

// Appends the lists in argument order to a copy of the first, so the shared constants stay as they
// are.
template <typename... V>
inline std::vector<std::string> join(std::vector<std::string> a, const V &...rest) {
    (a.insert(a.end(), rest.begin(), rest.end()), ...);
    return a;
}

struct GoodFile {
    // One of the names that layout_of in the verify tests maps to a Layout; a new name needs an
    // entry there.
    const char *layout;
    fs::path path;
    std::string bytes;
};

// The daily folder 20122026 matches the date given to mandiri_file.
inline std::vector<GoodFile> good_files() {
    return {
        {"BNI", fs::path("SettlementBNI") / "20122026" / kBniName, bni_file()},
        {"Mandiri", fs::path("SettlementMANDIRI") / "20122026" / kMandiriName,
         mandiri_file("20122026")},
        {"BRI", fs::path("SettlementBRI") / "20122026" / kBriName, bri_file()},
        {"BCA", fs::path("SettlementBCA") / "20122026" / kBcaName, bca_file()},
        {"multi-bank", fs::path("SettlementSingle") / "20122026" / kSingleName, single_file()},
    };
}

}  // namespace corvane::samples
