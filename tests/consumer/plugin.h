// The interface of an adopter's shared library that carries ZUV Settings
// inside it. Built from a static ZUV Settings, it links only when that
// library was compiled as position-independent code.
#ifndef ZUV_SETTINGS_CONSUMER_PLUGIN_H
#define ZUV_SETTINGS_CONSUMER_PLUGIN_H

#include <string>

// Reads the plugin's settings through the library and describes them in
// one line, for the caller to compare; empty when loading them failed.
std::string PluginSummary();

#endif  // ZUV_SETTINGS_CONSUMER_PLUGIN_H
