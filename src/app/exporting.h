// EXPORTING: whether a batch export is running. True from the moment a batch
// thread starts until the last running batch thread has ended, so that two
// overlapping batches keep it set until both are done. The update
// installation reads it once before it starts.
//
// Thread-safety: any thread; sequentially consistent.
#pragma once

namespace zarvel {

bool exporting();

// Held by a batch thread for its whole run. Not copyable, not movable.
class ExportingScope {
 public:
  ExportingScope();
  ~ExportingScope();
  ExportingScope(const ExportingScope&) = delete;
  ExportingScope& operator=(const ExportingScope&) = delete;
};

}  // namespace zarvel
