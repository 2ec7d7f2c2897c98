/*
 * Prints the program name with twick::kVersion and exits with 0, whatever the arguments are.
 */
#include <cstdio>
#include <cstring>

#include "twick/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tarnwick %s\n", twick::kVersion);
    return 0;
  }
  std::printf("tarnwick %s\n", twick::kVersion);
  return 0;
}
