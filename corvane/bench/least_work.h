// The least work that makes a durable Mandiri or BRI settlement file: the
// benchmark's yardsticks beside the writers. Each makes the same bytes from
// the same records with the same durable steps as the export (the daily folder
// checked, made and flushed where missing, opened; the data file made new in
// it without following a link, written, flushed and closed; the folder
// flushed; for Mandiri the marker made, flushed and the folder flushed again),
// and each reads every amount before the first byte, so a record that does not
// convert leaves an empty data file and a failure, as the export does.
#pragma once

#include <string>

#include "corvane.h"

namespace bench {

// The plain write of `bytes` into the writer's data file with the same
// durable steps: one write of the whole, then the flushes of a call. False on
// a failure of any step.
bool durable_plain(const char *writer_folder, const std::string &data_name, bool marker,
                   const std::string &bytes);

// The Mandiri and BRI files of the exports' arguments, written the least
// costly way. The Mandiri one takes the usual record only (both amount fields
// whole, both decimal texts eight characters); false on any other, on a
// record that does not convert and on a failed step.
bool least_work_mandiri(const char *InstID, const char *ShiftID, const char *TerminalID,
                        const char *DateTimeTrx, const char *DateTimeSettle,
                        const CorvaneReport &Report);
bool least_work_bri(const char *ProcCode, const char *MerchantID, const char *DateTimeSettle,
                    const char *BatchSettle, const CorvaneReport &Report);

// The date of today as the daily folder names it, DDMMYYYY.
std::string today_ddmmyyyy();

}  // namespace bench
