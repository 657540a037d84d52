// What the window remembers between sittings: the firmware file, the folder
// the file chooser opens in, and the serial port. Kept in the toolkit's
// per-user preferences (vendor and application "dudavovu", keys "file",
// "defdir" and "port"), read once before the window is shown and written
// once when it is closed. A plain value: the window fills its widgets from
// it and makes one from them (UpdaterUi::LoadSettings, SaveSettings).
#pragma once

#include <string>

// Length of a stored settings value that is still taken (the read buffer
// holds 2047 bytes with its terminating zero).
enum { SettingMaxLength = 2046 };

struct RememberedSettings {
    std::string File;              // "file": full path of the chosen firmware file
    std::string DefaultDirectory;  // "defdir": where the file chooser opens
    std::string Port;              // "port": label of the chosen port (COM3, ttyUSB0)
    // Saving without a chosen port gives the store no value for "port": one
    // stored earlier keeps its value, and a missing one is recorded as a key
    // without a value, which reads back as empty.
    bool PortChosen = false;
};

// Reads the store; absent keys and values longer than SettingMaxLength read
// as empty. PortChosen is set when a port was read.
RememberedSettings LoadRememberedSettings();

// Writes the store to disk.
void SaveRememberedSettings(const RememberedSettings& settings);
