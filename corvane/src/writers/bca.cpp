// BCA bulk settlement file: "BULKFILE02", one 244-character detail record per
// report record, and a 244-character trailer, with no line ends. Every amount
// is read before anything is written, so a record that does not convert
// leaves the file empty; the content then goes through the file's buffer,
// detail record by detail record.
#include <cstring>
#include <iterator>
#include <utility>

#include "writers.h"

namespace corvane {

namespace {

// Adds the amount of every record (characters 47 to 56) to Amt. Throws
// WriteFailure on the first amount that does not convert.
void Generate_Total_BCA(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i)
        Amt += StrToInt32(cut(Report[i], 47, 56));
}

// The merchant ID of a record, characters 124 to 135, zero-padded to 15: its
// detail record's MID, and for the last record the trailer's FMID.
constexpr size_t kMerchantFirst = 124, kMerchantLast = 135, kMIDWidth = 15;
std::string MID(sv record) {
    return zero_pad(cut(record, kMerchantFirst, kMerchantLast), kMIDWidth);
}

// One field of a detail record and where its value comes from.
struct DetailField {
    enum Kind { text, chars, count, merchant };
    sv name;
    Kind kind;
    size_t first = 0, last = 0;  // chars: the record's characters first..last (1-based)
    sv text_value = {};          // text: the field; chars: what follows the characters
};

constexpr DetailField text(sv name, sv value) {
    return {name, DetailField::text, 0, 0, value};
}
constexpr DetailField chars(sv name, size_t first, size_t last, sv then = {}) {
    return {name, DetailField::chars, first, last, then};
}
constexpr DetailField count(sv name) {
    return {name, DetailField::count};
}
constexpr DetailField merchant(sv name) {
    return {name, DetailField::merchant};
}

// The detail record, field by field, in its order. A record shorter than 185
// characters gives each field what exists of its range, possibly nothing;
// characters after the 185th are in no field.
constexpr DetailField kDetailRecord[] = {
    text("RecordType", "0220"),
    chars("CardNo", 1, 16),
    chars("ExpiryDate", 162, 165),
    chars("Amount", 47, 56, "00"),
    count("SystemTraceNo"),
    chars("TransactionTime", 31, 36),
    chars("TransactionDate", 27, 30),
    text("PosEntryMode", "021"),
    text("NII", "006"),
    text("PosConditionCode", "00"),
    chars("TID", 136, 143),
    merchant("MID"),
    count("InvoiceNo"),
    chars("UpdateStatus", 57, 57),
    chars("ProductID", 7, 8),
    chars("PurseExpiryDate", 17, 22),
    chars("PursePAN", 1, 16),
    chars("PurseBalance", 37, 46, "00"),
    chars("PurseID", 7, 16),
    chars("RTerm", 74, 89),
    chars("CTC", 114, 119),
    chars("CCard30", 106, 113),
    chars("CTerm", 90, 105),
    chars("TTC", 66, 73),
    chars("CDC76", 120, 123),
    chars("TRN", 144, 159),
    chars("Year", 23, 26),
    chars("PSAMID", 58, 65),
    chars("FlazzVersion", 160, 161),
    chars("FlazzOtherData", 166, 185),
};

// Characters of a full detail record besides its two copies of CountStr.
constexpr size_t kDetailWidth = 232;
constexpr size_t kRecordWidth = 185;

// The plain form: writes one field of the detail record of `record` at d and
// returns its end. Each field takes what exists of its range, possibly
// nothing.
char *put_field(char *d, const DetailField &field, sv record, sv CountStr) {
    auto put = [&d](sv bytes) {
        if (!bytes.empty())  // a field cut from beyond the record's end has no data
            std::memcpy(d, bytes.data(), bytes.size());
        d += bytes.size();
    };
    switch (field.kind) {
        case DetailField::text:
            put(field.text_value);
            break;
        case DetailField::chars:
            put(cut(record, field.first, field.last));
            put(field.text_value);
            break;
        case DetailField::count:
            put(CountStr);
            break;
        case DetailField::merchant:
            put(MID(record));
            break;
    }
    return d;
}

// The fast form of put_field for a record of full length, where every range
// is whole: the same field, copied at the width the table gives it when
// compiling, so that each copy is a few fixed moves instead of a call.
template <size_t I>
char *put_whole_field(char *d, const char *record, sv CountStr) {
    constexpr DetailField field = kDetailRecord[I];
    if constexpr (field.kind == DetailField::count) {
        std::memcpy(d, CountStr.data(), CountStr.size());
        return d + CountStr.size();
    } else if constexpr (field.kind == DetailField::merchant) {
        constexpr size_t width = kMerchantLast - kMerchantFirst + 1;
        std::memcpy(d, "000", kMIDWidth - width);
        std::memcpy(d + kMIDWidth - width, record + kMerchantFirst - 1, width);
        return d + kMIDWidth;
    } else {
        constexpr size_t width =
            field.kind == DetailField::chars ? field.last - field.first + 1 : 0;
        if constexpr (width != 0)
            std::memcpy(d, record + field.first - 1, width);
        if constexpr (!field.text_value.empty())
            std::memcpy(d + width, field.text_value.data(), field.text_value.size());
        return d + width + field.text_value.size();
    }
}

template <size_t... I>
char *put_whole_detail(char *d, const char *record, sv CountStr, std::index_sequence<I...>) {
    ((d = put_whole_field<I>(d, record, CountStr)), ...);
    return d;
}

// Writes the detail record of one report record at d and returns its end,
// field by field from the table: by the fast form when the record has full
// length, by the plain form otherwise (fast_paths_test compares them).
char *put_detail(char *d, sv record, sv CountStr) {
    if (record.size() >= kRecordWidth)
        return put_whole_detail(d, record.data(), CountStr,
                                std::make_index_sequence<std::size(kDetailRecord)>());
    for (const DetailField &field : kDetailRecord)
        d = put_field(d, field, record, CountStr);
    return d;
}

// The last n characters of s, or all of s when it is shorter.
sv last_chars(sv s, size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

Result settle_bca(const Context &context, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
                  const Records &Report) noexcept {
    const auto base = [&] { return joined({DateSettle, TerminalID, BatchNo, TimeSettle}); };
    return settle(context, {"SettlementBCA", ".txn", false}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        int64_t Total = 0;
        Generate_Total_BCA(Report, Total);
        const int64_t count = static_cast<int64_t>(Report.size());
        const std::string CountStr = zero_pad(count, 6);
        const std::string TotalStr = zero_pad(Total, 10);

        // The trailer, formed before the first byte is written.
        std::string Footer = "0500";
        Footer.append(TerminalID);
        if (count > 0)
            Footer.append(MID(Report[Report.size() - 1]));
        Footer.append(zero_pad(BatchNo, 6)).append(zero_pad(count, 3));
        Footer.append(TotalStr).append("00").append(TimeSettle);
        Footer.append(last_chars(DateSettle, 4)).append(cut(DateSettle, 1, 4));
        Footer.append(182, ' ');

        // Header, then Detail (every detail record in list order), then
        // Footer. No record can fail from here on: only the writes can.
        file.write("BULKFILE02");
        std::string detail(kDetailWidth + 2 * CountStr.size(), '\0');
        for (size_t i = 0; i < Report.size(); ++i) {
            const char *end = put_detail(detail.data(), Report[i], CountStr);
            file.write(sv(detail.data(), static_cast<size_t>(end - detail.data())));
        }
        file.write(Footer);
        file.close();
        return 0;
    });
}

}  // namespace corvane
