#include <cstdio>

// The window does not exist yet: the program builds and says so.
int main() {
  std::fputs("TOLMI Dervinta: the main window is not built yet.\n", stderr);
  return 0;
}
