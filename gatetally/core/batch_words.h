// The words of a batch's failures, shared by its steps before and after the
// commit: which group a message names, and what it says is left unmarked or
// pending. A group settled in turn speaks of itself alone; a group of a batch
// of several says the fate of the rest of its batch too.
#pragma once

#include <string>

#include "batch.h"
#include "platform.h"

namespace gatetally {

// "POS 12, day 2018-10-30".
std::string where_of(const GroupJob &job);

// "groups 9 to 16", the batch's first and last group ("group 9" alone).
std::string batch_span(const ClaimedBatch &batch);

// After a failure before the commit: "; nothing of this group is marked" in
// turn, "; nothing of its batch (groups 9 to 16) is marked" in a batch.
std::string nothing_marked(const ClaimedBatch &batch);

// The connection lost before the commit, at the group `job`: nothing of it
// is marked, nor (in a batch) of the rest of its batch.
std::string lost_before_commit(const ClaimedBatch &batch, const GroupJob &job);

// Removes a pending file on the way out of a failure; a failure of its own
// is left to the next run's resolution.
void remove_pending(const platform::Folder &folder, const std::string &name) noexcept;

}  // namespace gatetally
