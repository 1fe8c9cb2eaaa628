// The output frame shared by every settlement writer, one header for the
// writers and tests to include. Its rooms: fields.h (the caller's list and
// texts, cutting and padding), names.h (base names), result.h (results and
// their reasons) with reason_text.h (their sentences), platform.h (the
// system's files), guarded_file.h (the guarded write) and settle.h (the
// settle step that runs a writer).
#pragma once

#include "fields.h"
#include "guarded_file.h"
#include "names.h"
#include "platform.h"
#include "reason_text.h"
#include "result.h"
#include "settle.h"
