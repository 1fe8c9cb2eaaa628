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

// Adds the amount of every record (characters 47 to 56) to Amt. Throws
// WriteFailure on the first amount that does not convert.
void Generate_Total_BCA(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i)
        Amt += StrToInt32(cut(Report[i], 47, 56));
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

// The file's content, assembled in one buffer sized beforehand.
class Content {
  public:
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
    sv text() const { return sv(buffer_.get(), static_cast<size_t>(end_ - buffer_.get())); }

  private:
    std::unique_ptr<char[], FreeBuffer> buffer_;
    char *end_;
    size_t room_;
};

// The fields of one report record, by 1-based positions. In a record of full
// length every field has its whole width, so the copies have fixed sizes.
template <bool FullLength>
struct RecordFields {
    sv record;
    sv operator()(size_t first, size_t last) const {
        if constexpr (FullLength)
            return sv(record.data() + first - 1, last - first + 1);
        else
            return cut(record, first, last);
    }
};

// The detail record of one report record.
template <bool FullLength>
void put_detail(Content &out, sv record, sv CountStr) {
    const RecordFields<FullLength> field{record};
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

// The last n characters of s, or all of s when it is shorter.
sv last_chars(sv s, size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

int32_t settle_bca(Clock clock, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
                   const Records &Report) noexcept {
    return guarded_export([&]() -> int32_t {
        const Moment moment = clock();
        std::string base;
        base.append(DateSettle).append(TerminalID).append(BatchNo).append(TimeSettle);
        const auto files = output_files("SettlementBCA", moment, base, ".txn");
        if (!files)
            return 1;
        GuardedFile file(files->data);
        int64_t Total = 0;
        Generate_Total_BCA(Report, Total);
        const int64_t count = static_cast<int64_t>(Report.size());
        const std::string CountStr = zero_pad(count, 6);
        const std::string TotalStr = zero_pad(Total, 10);
        const sv Header = "BULKFILE02";

        // The trailer carries the merchant ID of the last detail record.
        std::string Footer = "0500";
        Footer.append(TerminalID);
        if (Report.size() > 0)
            Footer.append(zero_pad(cut(Report[Report.size() - 1], 124, 135), 15));
        Footer.append(zero_pad(BatchNo, 6)).append(zero_pad(count, 3));
        Footer.append(TotalStr).append("00").append(TimeSettle);
        Footer.append(last_chars(DateSettle, 4)).append(cut(DateSettle, 1, 4));
        Footer.append(182, ' ');

        const size_t detail_room = kDetailFixedWidth + 2 * CountStr.size();
        Content content(Header.size() + Report.size() * detail_room + Footer.size());
        content.put(Header);
        for (size_t i = 0; i < Report.size(); ++i) {
            const sv record = Report[i];
            if (record.size() >= kRecordWidth)
                put_detail<true>(content, record, CountStr);
            else
                put_detail<false>(content, record, CountStr);
        }
        content.put(Footer);

        file.write(content.text());
        file.close();
        return 0;
    });
}

}  // namespace corvane
