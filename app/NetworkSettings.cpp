#include "NetworkSettings.h"

NetworkSettingsRecord NetworkSettings;
