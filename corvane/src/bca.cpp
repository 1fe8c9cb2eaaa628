// BCA bulk settlement file: "BULKFILE02", one 244-character detail record per
// report record, and a 244-character trailer, with no line ends. The whole
// content is formed in memory and written with one write.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "writers.h"

namespace corvane {

namespace {

// Characters of a detail record besides its two copies of the record count;
// no field is longer than its place in a record of full length, so this
// bounds every detail record.
constexpr size_t kDetailFixedWidth = 232;
constexpr size_t kRecordWidth = 185;

// Adds the amount of one record (characters 47 to 56) to Amt. Throws
// WriteFailure when it does not convert.
void Generate_Total_BCA(sv record, int64_t &Amt) {
    Amt += StrToInt32(field_of<47, 56>(record));
}

// Memory for a buffer of n bytes. A large one is asked for in huge pages
// where the system offers them: a file of a million records is a quarter of a
// gigabyte, and touching it page by page costs as much as forming it.
struct FreeBuffer {
    void operator()(char *p) const { std::free(p); }
};
std::unique_ptr<char[], FreeBuffer> allocate(size_t n) {
    char *p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = size_t{2} << 20;
    if (n >= 2 * kHuge) {
        p = static_cast<char *>(std::aligned_alloc(kHuge, (n + kHuge - 1) / kHuge * kHuge));
        if (p != nullptr)
            ::madvise(p, (n + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);  // a hint only
    }
#endif
    if (p == nullptr)
        p = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
    if (p == nullptr)
        throw std::bad_alloc();
    return std::unique_ptr<char[], FreeBuffer>(p);
}

// The file's content, assembled in one buffer sized beforehand: the data
// file's own buffer when the content fits there, memory of its own otherwise.
class Content {
  public:
    Content(char *room, size_t capacity) : end_(room), room_(capacity) {}
    explicit Content(size_t capacity)
        : buffer_(allocate(capacity)), end_(buffer_.get()), room_(capacity) {}
    void put(sv bytes) {
        if (bytes.empty())  // a field cut from beyond the record's end: no data pointer
            return;
        if (bytes.size() > room_)
            throw WriteFailure("content larger than its buffer");
        std::memcpy(end_, bytes.data(), bytes.size());
        end_ += bytes.size();
        room_ -= bytes.size();
    }
    void put_zeros(size_t n) {
        if (n > room_)
            throw WriteFailure("content larger than its buffer");
        std::memset(end_, '0', n);
        end_ += n;
        room_ -= n;
    }
    // Room for n bytes at the end; put_at(n) then counts them as content.
    char *room(size_t n) {
        if (n > room_)
            throw WriteFailure("content larger than its buffer");
        return end_;
    }
    void put_at(size_t n) {
        end_ += n;
        room_ -= n;
    }
    char *end() const { return end_; }

  private:
    std::unique_ptr<char[], FreeBuffer> buffer_;
    char *end_;
    size_t room_;
};

// The detail record of one report record shorter than full length: each
// field takes what exists of its range.
void put_short_detail(Content &out, sv record, sv CountStr) {
    auto field = [record](size_t first, size_t last) { return cut(record, first, last); };
    out.put("0220");           // RecordType
    out.put(field(1, 16));     // CardNo
    out.put(field(162, 165));  // ExpiryDate
    out.put(field(47, 56));    // Amount
    out.put("00");             //   in hundredths
    out.put(CountStr);         // SystemTraceNo
    out.put(field(31, 36));    // TransactionTime
    out.put(field(27, 30));    // TransactionDate
    out.put("021");            // PosEntryMode
    out.put("006");            // NII
    out.put("00");             // PosConditionCode
    out.put(field(136, 143));  // TID
    const sv merchant = field(124, 135);
    out.put_zeros(15 - merchant.size());
    out.put(merchant);         // MID, zero-padded to 15
    out.put(CountStr);         // InvoiceNo
    out.put(field(57, 57));    // UpdateStatus
    out.put(field(7, 8));      // ProductID
    out.put(field(17, 22));    // PurseExpiryDate
    out.put(field(1, 16));     // PursePAN
    out.put(field(37, 46));    // PurseBalance
    out.put("00");             //   in hundredths
    out.put(field(7, 16));     // PurseID
    out.put(field(74, 89));    // RTerm
    out.put(field(114, 119));  // CTC
    out.put(field(106, 113));  // CCard30
    out.put(field(90, 105));   // CTerm
    out.put(field(66, 73));    // TTC
    out.put(field(120, 123));  // CDC76
    out.put(field(144, 159));  // TRN
    out.put(field(23, 26));    // Year
    out.put(field(58, 65));    // PSAMID
    out.put(field(160, 161));  // FlazzVersion
    out.put(field(166, 185));  // FlazzOtherData
}

// The record count as a detail record carries it: CountStr, in a block of 16
// bytes so that it is copied in one fixed-width step. The count of a list
// has at most 10 digits.
struct CountField {
    explicit CountField(sv CountStr) : width(CountStr.size()) {
        if (width > sizeof bytes)
            throw WriteFailure("record count too long");
        std::memset(bytes, '0', sizeof bytes);
        std::memcpy(bytes, CountStr.data(), width);
    }
    char bytes[16];
    size_t width;
};

// The detail record of a record of full length at d, every field a copy of
// fixed width; returns its end. The count is copied as its whole block of 16
// bytes, and the fields after it overwrite what lies beyond its width (more
// than 16 bytes follow each of its two places).
char *put_full_detail(char *d, const char *record, const CountField &count) {
    auto copy = [&d](const char *bytes, size_t n) {
        std::memcpy(d, bytes, n);
        d += n;
    };
    auto field = [&](size_t first, size_t last) { copy(record + first - 1, last - first + 1); };
    auto put_count = [&] {
        std::memcpy(d, count.bytes, sizeof count.bytes);
        d += count.width;
    };
    copy("0220", 4);      // RecordType
    field(1, 16);         // CardNo
    field(162, 165);      // ExpiryDate
    field(47, 56);        // Amount
    copy("00", 2);        //   in hundredths
    put_count();          // SystemTraceNo
    field(31, 36);        // TransactionTime
    field(27, 30);        // TransactionDate
    copy("02100600", 8);  // PosEntryMode 021, NII 006, PosConditionCode 00
    field(136, 143);      // TID
    copy("000", 3);       // MID: the 12 characters zero-padded to 15
    field(124, 135);
    put_count();      // InvoiceNo
    field(57, 57);    // UpdateStatus
    field(7, 8);      // ProductID
    field(17, 22);    // PurseExpiryDate
    field(1, 16);     // PursePAN
    field(37, 46);    // PurseBalance
    copy("00", 2);    //   in hundredths
    field(7, 16);     // PurseID
    field(74, 89);    // RTerm
    field(114, 119);  // CTC
    field(106, 113);  // CCard30
    field(90, 105);   // CTerm
    field(66, 73);    // TTC
    field(120, 123);  // CDC76
    field(144, 159);  // TRN
    field(23, 26);    // Year
    field(58, 65);    // PSAMID
    field(160, 161);  // FlazzVersion
    field(166, 185);  // FlazzOtherData
    return d;
}

// Every detail record, in list order, and the batch total. The amounts are
// added up as the details are formed, one pass over the records; the first
// amount that does not convert ends the call before anything is written.
void put_details(Content &out, const Records &Report, sv CountStr, int64_t &Total) {
    const CountField count(CountStr);
    const size_t full_size = kDetailFixedWidth + 2 * CountStr.size();
    for (size_t i = 0; i < Report.size(); ++i) {
        const sv record = line_prefix(Report, i, kRecordWidth);
        Generate_Total_BCA(record, Total);
        if (record.size() == kRecordWidth) {
            char *const start = out.room(full_size);
            out.put_at(static_cast<size_t>(put_full_detail(start, record.data(), count) - start));
        } else {
            put_short_detail(out, record, CountStr);
        }
    }
}

// The last n characters of s, or all of s when it is shorter.
sv last_chars(sv s, size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

Result settle_bca(const Context &context, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
                  const Records &Report) noexcept {
    const auto base = [&] {
        std::string base;
        base.append(DateSettle).append(TerminalID).append(BatchNo).append(TimeSettle);
        return base;
    };
    return settle(context, {"SettlementBCA", ".txn", false}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        const int64_t count = static_cast<int64_t>(Report.size());
        const std::string CountStr = zero_pad(count, 6);
        const sv Header = "BULKFILE02";
        // The trailer, but for the batch total, which is known only once the
        // details are formed: the part before it (with the merchant ID of the
        // last detail record) and the part after it.
        std::string Footer = "0500";
        Footer.append(TerminalID);
        if (count > 0)
            Footer.append(zero_pad(cut(line_prefix(Report, Report.size() - 1, 135), 124, 135), 15));
        Footer.append(zero_pad(BatchNo, 6)).append(zero_pad(count, 3));
        constexpr size_t kTotalRoom = 20 + 2;  // the total, whatever its value, and "00"
        std::string FooterEnd(TimeSettle);
        FooterEnd.append(last_chars(DateSettle, 4)).append(cut(DateSettle, 1, 4));
        FooterEnd.append(182, ' ');

        const size_t detail_room = kDetailFixedWidth + 2 * CountStr.size();
        const size_t size = Header.size() + Report.size() * detail_room + Footer.size() +
                            kTotalRoom + FooterEnd.size();
        // A content that fits the file's buffer is formed right there.
        char *in_file = file.room(size);
        Content content = in_file ? Content(in_file, size) : Content(size);
        char *const start = content.end();
        content.put(Header);
        int64_t Total = 0;
        put_details(content, Report, CountStr, Total);
        content.put(Footer);
        content.put(zero_pad(Total, 10));
        content.put("00");
        content.put(FooterEnd);

        const size_t formed = static_cast<size_t>(content.end() - start);
        if (in_file)
            file.commit(formed);
        else
            file.write(sv(start, formed));
        file.close();
        return 0;
    });
}

}  // namespace corvane
