// The tools' guard on its own (app/util/tool_guard.h). Its arguments are
// read before main: a start with a guard's arguments runs the guard and
// never gets here.
#include <cstdio>

int main() {
  std::fputs("compress-tool-guard: started by compress-server around each tool it runs; not for use by hand\n",
             stderr);
  return 2;
}
