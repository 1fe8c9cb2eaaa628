// What the settlement windows show around a run, whatever boxes they use.
#include "message_presenter.h"

#include "settlement.h"

namespace gatetally::window {

void show_run_end(MessagePresenter &presenter, const RunOutcome &outcome, bool closing) {
    // Closing after the run: its failure is still shown, its closing message
    // is not.
    if (!outcome.ok)
        presenter.error(kApplicationTitle, outcome.message);
    else if (!closing)
        presenter.information(kApplicationTitle, kClosingMessage);
}

bool ask_to_wait_for_run(MessagePresenter &presenter) {
    return presenter.question(kApplicationTitle, kWaitQuestion);
}

}  // namespace gatetally::window
