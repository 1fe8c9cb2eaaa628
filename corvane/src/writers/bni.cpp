// BNI settlement file: header, records padded to 218 characters, and a
// trailer whose check field is the CRC-32 of the file with "00000000" in its
// place. The file is written once: the CRC-32 is taken over the bytes as they
// are written, placeholder included, and the check field is then written over
// the placeholder.
#include <algorithm>

#include "crc32.h"
#include "writers.h"

namespace corvane {

namespace {

constexpr size_t kRecordWidth = 218;

// The data file and the CRC-32 of everything written to it. What is written
// is gathered into blocks, each of which goes through the CRC-32 (faster
// over a block than over single lines) and then to the file.
class CheckedFile {
  public:
    // expected: about the bytes the file will hold (its lines), so that a
    // short file's block is taken once.
    CheckedFile(Output &out, uint64_t expected) : file_(out) {
        block_.reserve(static_cast<size_t>(std::min<uint64_t>(expected, kBlock)));
    }
    void write(sv bytes) {
        block_.append(bytes);
        if (block_.size() >= kBlock)
            pass_on();
    }
    void write_spaces(size_t count) {
        block_.append(count, ' ');
        if (block_.size() >= kBlock)
            pass_on();
    }
    // Bytes written so far: where the next write lands.
    uint64_t size() const { return file_.size() + block_.size(); }
    // The CRC-32 of everything written so far.
    uint32_t crc() {
        pass_on();
        return crc_.value();
    }
    // Writes bytes over what was written at offset, outside the CRC-32.
    void write_at(uint64_t offset, sv bytes) {
        pass_on();
        file_.write_at(offset, bytes);
    }
    void close() {
        pass_on();
        file_.close();
    }

  private:
    static constexpr size_t kBlock = size_t{256} << 10;
    void pass_on() {
        crc_.update(block_.data(), block_.size());
        file_.write(block_);
        block_.clear();
    }
    GuardedFile file_;
    Crc32 crc_;
    std::string block_;
};

}  // namespace

Result settle_bni(const Context &context, sv MerchantID, sv TerminalID, sv DateSettle,
                  sv TimeSettle, const Records &Report) noexcept {
    const auto base = [&] { return joined({MerchantID, TerminalID, DateSettle, TimeSettle}); };
    return settle(context, {"SettlementBNI", ".txt", true}, base, [&](Output &out) -> int32_t {
        CheckedFile data(out, (kRecordWidth + 1) * uint64_t{Report.size()});
        std::string header = "H01";
        header.append(MerchantID).append(TerminalID).append("\n");
        data.write(header);
        for (size_t i = 0; i < Report.size(); ++i) {
            // Padded with spaces to 218 characters; a longer record is written whole.
            const sv record = Report[i];
            data.write(record);
            if (record.size() < kRecordWidth)
                data.write_spaces(kRecordWidth - record.size());
            data.write("\n");
        }
        data.write("T");
        data.write(zero_pad(static_cast<int64_t>(Report.size()), 6));
        const uint64_t check_at = data.size();
        data.write("00000000");
        char check[16];
        std::snprintf(check, sizeof check, "%08x", static_cast<unsigned>(data.crc()));
        data.write_at(check_at, sv(check, 8));
        data.close();
        return 0;
    });
}

}  // namespace corvane
