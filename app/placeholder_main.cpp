#include <cstdio>

// The window arrives with the window work; until then the program says so.
int main() {
  std::puts("Oskadi Flash v1.4: built. The main window is not part of this build yet;\n"
            "use the companion tool bin/oskadi-dfu for firmware files.");
  return 0;
}
