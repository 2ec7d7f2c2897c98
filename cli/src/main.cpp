/*
 * Prints the program's name and version, whatever arguments it is given.
 */
#include <cstdio>

#include "twick/version.h"

int main() {
  std::printf("twick %s\n", twick::kVersion);
  return 0;
}
