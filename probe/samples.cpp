// The probe's fixed sample records for the four exports it calls.
#include "samples.h"

namespace probe::samples {

const std::string kBni =
    "FF59F8F5478FD43A59D2E414F0AB4BEB0FA055AF3170DDB5BF5F1BA429ABB5247F984E096AA98F26E90EA4394D"
    "857E71E3C07ABA2FCC698CCFB0D7BAE15BBE9603DE5D9183B40E2BB7470BCDF457894E498158088C5CC7AD1691"
    "B13F13B8CC5EB329BA0036";

const std::string kMandiri =
    "603298400000020200020D706E81641A1C012345670120"  // characters 1 to 46
    "0A000000"                                        // amount, 47 to 54
    "DBC00B00"                                        // last amount, 55 to 62
    "160517215543220B00008F03034CB741";               // 63 to 94

const std::array<std::string, 3> kBri = {
    "386A0006A8B6DD75F4BA45AB8430"
    "00000001"
    "12D963ACFAD2356B0C1008BF399FF566731E667BA",
    "A177773DF879E1E5935BD5FDA66C"
    "00000001"
    "E8A80B627BC29B0DFC968EDEFBB4FC97118D4B639",
    "0C859BA2F93300EAFA32C10C94E2"
    "00000001"
    "58354B8724856068243D91D7A0233A565799C188C",
};

const std::string kBca =
    "0145500012345678"       // 1 to 16, card number
    "251231"                 // 17 to 22, purse expiry date
    "2018"                   // 23 to 26, year
    "1015"                   // 27 to 30, month and day
    "154202"                 // 31 to 36, time
    "0000999984"             // 37 to 46, purse balance
    "0000000010"             // 47 to 56, amount
    "1"                      // 57, update status
    "D3F3E140"               // 58 to 65, PSAM identifier
    "00000017"               // 66 to 73, TTC
    "875B09F482A3BB9C"       // 74 to 89, RTerm
    "6F18B2D4AB81CFAD"       // 90 to 105, CTerm
    "5B42B906"               // 106 to 113, CCard30
    "00002A"                 // 114 to 119, CTC
    "76A1"                   // 120 to 123, CDC76
    "885000100000"           // 124 to 135, merchant ID
    "01234567"               // 136 to 143, terminal ID
    "8DDAAA57683B2D1D"       // 144 to 159, TRN
    "02"                     // 160 to 161, card data version
    "2512"                   // 162 to 165, card expiry date
    "1F50EBEEBE99CD03EF8D";  // 166 to 185, further card data

}  // namespace probe::samples
