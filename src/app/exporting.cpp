#include "app/exporting.h"

#include <atomic>

namespace zarvel {
namespace {

// Batch threads running now; EXPORTING is "above zero".
std::atomic<unsigned> running_batches{0};

}  // namespace

bool exporting() {
  return running_batches.load() > 0;
}

ExportingScope::ExportingScope() {
  running_batches.fetch_add(1);
}

ExportingScope::~ExportingScope() {
  running_batches.fetch_sub(1);
}

}  // namespace zarvel
