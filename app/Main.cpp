#include "app/FirmwareUpdaterApplication.h"

START_JUCE_APPLICATION (FirmwareUpdaterApplication)
