#pragma once

/** The wizard's screens. */
enum class WizardState
{
    blank,
    welcome,
    upToDate,
    enterUpdateMode,
    updating,
    updateRetry
};
