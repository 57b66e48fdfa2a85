#pragma once

/** The wizard's screens. */
enum class WizardState
{
    blank,
    welcome,
    upToDate,
    enterUpdateMode,
    updating,
    updateRetry,
    verificationFailed,   // the unit's flash does not match the image: RETRY writes it again
    notStarted,           // written, but the unit may not have taken the request to start it
    stalled               // the run's last request went unanswered: RETRY starts over, a late answer goes on
};
