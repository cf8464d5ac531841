// The executable's entry: everything starts in run(), which ends the process.
#include "run.h"

int main() {
  zarvel::run();
}
