// Settings: `AppSettings` and its one table of keys, settings.json (its file
// names, reader and store, the store in the managed settings state), the data
// directory in force, the privacy sub-record and the settings commands.
#pragma once
#include "settings/app_settings.h"
#include "settings/clipboard_status.h"
#include "settings/data_dir.h"
#include "settings/privacy_config.h"
#include "settings/settings_commands.h"
#include "settings/settings_file.h"
#include "settings/settings_store.h"
#include "settings/ui_language.h"
