// The executable's entry: everything starts in run().
#include "run.h"

int main() {
  zarvel::run();
  return 0;
}
