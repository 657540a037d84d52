// The remembered file, folder and port in the user's preferences store.
#include "app/settings.h"

#include <FL/Fl_Preferences.H>

#include <cstdlib>

namespace {

const char PrefsVendor[] = "dudavovu";
const char PrefsApplication[] = "dudavovu";

// Reads one text value. A value longer than SettingMaxLength is not taken at
// all: cut short it would name some other file, folder or port.
std::string ReadSetting(Fl_Preferences& prefs, const char* key)
{
    char* stored = nullptr;
    prefs.get(key, stored, "");
    std::string value = stored ? stored : "";
    std::free(stored);
    if (value.size() > SettingMaxLength)
        value.clear();
    return value;
}

}  // namespace

RememberedSettings LoadRememberedSettings()
{
    Fl_Preferences prefs(Fl_Preferences::USER, PrefsVendor, PrefsApplication);
    RememberedSettings settings;
    settings.File = ReadSetting(prefs, "file");
    settings.DefaultDirectory = ReadSetting(prefs, "defdir");
    settings.Port = ReadSetting(prefs, "port");
    settings.PortChosen = !settings.Port.empty();
    return settings;
}

void SaveRememberedSettings(const RememberedSettings& settings)
{
    Fl_Preferences prefs(Fl_Preferences::USER, PrefsVendor, PrefsApplication);
    prefs.set("file", settings.File.c_str());
    prefs.set("defdir", settings.DefaultDirectory.c_str());
    // The toolkit's store keeps an entry's value when given none.
    prefs.set("port", settings.PortChosen ? settings.Port.c_str() : nullptr);
    prefs.flush();
}
