// Multi-bank settlement file: the records of every issuer in one file, with a
// header, one summary line per issuer that has records, every record without
// its bank code and amount, and a trailer with the line counts. Each issuer's
// tallies are checked against the caller's totals; a mismatch is reported by
// result 2 and a message, and the file is written all the same.
#include <iterator>

#include "writers.h"

namespace corvane {

namespace {

struct Issuer {
    sv label;      // in messages
    char code;     // first character of its records
    sv line_code;  // first field of its summary line
    int64_t IssuerTotals::*count;
    int64_t IssuerTotals::*amount;
};

constexpr Issuer kIssuers[] = {
    {"MANDIRI", '0', "01", &IssuerTotals::TotalTrxMandiri, &IssuerTotals::TotalAmountMandiri},
    {"BNI", '3', "02", &IssuerTotals::TotalTrxBNI, &IssuerTotals::TotalAmountBNI},
    {"BRI", '2', "03", &IssuerTotals::TotalTrxBRI, &IssuerTotals::TotalAmountBRI},
    {"BRI Java", '1', "04", &IssuerTotals::TotalTrxBRIJava, &IssuerTotals::TotalAmountBRIJava},
    {"BCA", '5', "05", &IssuerTotals::TotalTrxBCA, &IssuerTotals::TotalAmountBCA},
    {"DKI", '4', "06", &IssuerTotals::TotalTrxDKI, &IssuerTotals::TotalAmountDKI},
    {"QDX", 'c', "07", &IssuerTotals::TotalTrxQDX, &IssuerTotals::TotalAmountQDX},
};

constexpr size_t kIssuerCount = std::size(kIssuers);

// Characters 450 to 457 of a record (fewer when it is shorter), most
// significant digit first, as a 32-bit pattern taken as signed. Throws
// WriteFailure when there is no character 450 or one is not hexadecimal.
int32_t record_amount(sv record) {
    return HexToInt32(cut(record, 450, 457));
}

// The records of one issuer: how many, and the sum of their amounts.
struct Tally {
    int64_t CountBank = 0;
    int64_t Total = 0;
};
using Tallies = Tally[kIssuerCount];

// Adds one record's amount to the tally of the issuer whose bank code is
// BankType; a code of no issuer adds to none.
void Generate_Total_Bank(char BankType, int32_t amount, Tallies &banks) {
    for (size_t x = 0; x < kIssuerCount; ++x) {
        if (kIssuers[x].code == BankType) {
            banks[x].CountBank += 1;
            banks[x].Total += amount;
        }
    }
}

// Adds the amount of every record to Amt and to its issuer's tally, reading
// each amount once. The first amount that can't be read ends the summing.
void Generate_Total_Single(const Records &Report, int64_t &Amt, Tallies &banks) {
    for (size_t i = 0; i < Report.size(); ++i) {
        const sv record = Report[i];
        const int32_t amount = record_amount(record);
        Amt += amount;
        Generate_Total_Bank(record[0], amount, banks);
    }
}

}  // namespace

Result settle_single(const Context &context, sv Kode_Operator, sv Kode_Lokasi, sv DateTimeTrx,
                     sv DateTimeSett, sv Sequence, const IssuerTotals &totals,
                     const Records &Report, std::string &ValidationMessage) noexcept {
    const auto base = [&] {
        return joined({Kode_Operator, Kode_Lokasi, DateTimeTrx, DateTimeSett, "0000_", Sequence});
    };
    return settle(context, {"SettlementSingle", ".txt", false}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        const int64_t Count = static_cast<int64_t>(Report.size());
        int64_t ICount = 1;
        int64_t TotalAmount = 0;
        Tallies banks;
        Generate_Total_Single(Report, TotalAmount, banks);

        int64_t ICountBank = 0;
        bool mismatched = false;
        for (size_t x = 0; x < kIssuerCount; ++x) {
            const Issuer &issuer = kIssuers[x];
            const int64_t CountBank = banks[x].CountBank, Total = banks[x].Total;
            std::string message;
            if (CountBank != totals.*issuer.count) {
                message.append("Total Trx ").append(issuer.label);
                message.append(" tidak sesuai, Report Data =").append(std::to_string(CountBank));
            } else if (Total != totals.*issuer.amount) {
                message.append("Total Amount ").append(issuer.label);
                message.append(" tidak sesuai, Report Data =").append(std::to_string(Total));
            }
            if (!message.empty()) {
                ValidationMessage = std::move(message);
                mismatched = true;
            } else if (CountBank > 0) {
                ICount += 1;
                ICountBank += 1;
            }
        }

        file.write(zero_pad(Count, 6) + zero_pad(TotalAmount, 9) + "\n");
        for (size_t x = 0; x < kIssuerCount; ++x) {
            if (banks[x].CountBank > 0)
                file.write(std::string(kIssuers[x].line_code) + zero_pad(banks[x].CountBank, 6) +
                           zero_pad(banks[x].Total, 9) + "\n");
        }
        for (size_t i = 0; i < Report.size(); ++i) {
            ICount += 1;
            file.write(cut(Report[i], 2, 449));
            file.write('\n');
        }
        ICount += 1;
        std::string Footer(Kode_Operator);
        Footer.append(zero_pad(ICountBank, 2)).append(zero_pad(ICount, 4));
        file.write(Footer);
        file.close();
        return mismatched ? 2 : 0;
    });
}

}  // namespace corvane
