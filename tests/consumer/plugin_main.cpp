// A program that uses ZUV Settings only through a shared library of its
// own (plugin.cpp). It prints the library's line for the caller to compare.
#include <iostream>
#include <string>

#include "plugin.h"

int main() {
  const std::string summary = PluginSummary();
  if (summary.empty()) {
    std::cerr << "plugin consumer: the plugin could not load its settings\n";
    return 1;
  }
  std::cout << summary << '\n';
  return 0;
}
