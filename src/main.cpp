// The executable's entry: everything starts in run().
#include "app/run.h"

int main() {
  zarvel::run();
  return 0;
}
