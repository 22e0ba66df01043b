// The common restore processor: recreates one directory entry from the typed chunks of a
// "RSTR" request, through a target that acts on the entry.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/file/backup.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

namespace RestoreHelpers {

// What a restore target has been created as: an entry type (EntryTypes, the record's
// type for device nodes), or none yet.
inline constexpr uint32_t kTargetNotCreated = 0xFFFFFFFF;

// The entry being restored, and every operation the restore makes on it. The by-name
// target works through the directory's name operations; a refinement may act on the entry
// some other way (by descriptor). Releasing a target closes the open file and, when a
// failure was recorded, removes an entry it created, unless that is a directory.
class RestoreTarget {
 public:
  RestoreTarget(ro_dir* directory, const char16_t* entry_name) : dir(directory), name(entry_name) {}
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;
  virtual ~RestoreTarget() = default;

  // Each creates the entry as its kind and answers the outcome; a directory that stands at
  // the name already counts as created. CreateFile hands back the open file.
  virtual Common::Error CreateDirectory() = 0;
  virtual Common::Error CreateFile(std::unique_ptr<ro_file>& created) = 0;
  virtual Common::Error CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) = 0;
  virtual Common::Error CreateLink(const char16_t* link) = 0;
  // What the entry cannot take ("not supported") counts as success.
  virtual Common::Error SetAttributes(uint32_t attributes) = 0;
  virtual Common::Error SetOwner(uint32_t uid, uint32_t gid) = 0;
  virtual Common::Error SetPermissions(uint32_t mode) = 0;
  virtual Common::Error SetTimes(uint64_t modification, uint64_t creation, uint64_t access) = 0;
  // Its outcome is not looked at.
  virtual Common::Error SetFlags(uint32_t flags) = 0;
  // The entry is whole: what still stands apart from the name is put in place.
  virtual Common::Error Finish() { return Common::NoError; }

  uint32_t kind = kTargetNotCreated;
  ro_dir* dir;                    // not owned
  const char16_t* name;           // not owned
  std::unique_ptr<ro_file> file;  // only when created as a regular file
  Common::Error error;            // the first failure; it ends the restore
};

// The target that names the entry in its directory for every operation.
class DirRestoreTarget : public RestoreTarget {
 public:
  using RestoreTarget::RestoreTarget;
  ~DirRestoreTarget() override;

  Common::Error CreateDirectory() override;
  Common::Error CreateFile(std::unique_ptr<ro_file>& created) override;
  Common::Error CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) override;
  Common::Error CreateLink(const char16_t* link) override;
  Common::Error SetAttributes(uint32_t attributes) override;
  Common::Error SetOwner(uint32_t uid, uint32_t gid) override;
  Common::Error SetPermissions(uint32_t mode) override;
  Common::Error SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  Common::Error SetFlags(uint32_t flags) override;
};

class RestoreChunkProcessor {
 public:
  RestoreChunkProcessor() = default;
  RestoreChunkProcessor(const RestoreChunkProcessor&) = delete;
  RestoreChunkProcessor& operator=(const RestoreChunkProcessor&) = delete;
  virtual ~RestoreChunkProcessor();

  // Handles one chunk. The processor may take the reader out of the holder.
  virtual Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& reader,
                                     const RestoreRequestBody& request) = 0;
  virtual Common::Error DoRestore(const RestoreRequestBody& request) = 0;
  // One stream of a CHUNK_STREAMS chunk, its header just read. A refinement that handles it
  // consumes its name and body and answers success; "not supported" (the answer here)
  // leaves the stream to the common handling; any other error ends the chunk.
  virtual Common::Error ProcessWinntStream(i_file* reader, const StreamHeader* header, BackupCallback* callback);
};

// Restores one entry of a writable directory from typed chunks. Attributes, times, owner
// and group, mode and flags keep the value of the last chunk of their type and are applied
// after the last chunk, in that order.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  // Restores into entry `name` of dir, naming it for every operation.
  CommonRestoreChunkProcessor(ro_dir* dir, const char16_t* name);
  // Restores into the target given.
  explicit CommonRestoreChunkProcessor(std::unique_ptr<RestoreTarget> restoreTarget);
  ~CommonRestoreChunkProcessor() override;

  Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& reader,
                             const RestoreRequestBody& request) override;
  Common::Error DoRestore(const RestoreRequestBody& request) override;

  // The target's open file, or null when it was not created as a regular file.
  ro_file* GetTargetFile() const { return target->file.get(); }

 protected:
  RestoreTarget& Target() { return *target; }
  // The end-of-restore step that applies owner and group, then mode, from the entry record.
  virtual void RestoreOwnership();

 private:
  Common::Error ProcessEntryChunk(i_file& reader);
  Common::Error RestoreWindowsStream(i_file& reader, ro_file& file, BackupCallback* callback);

  uint64_t times[2] = {0, 0};  // modification, creation
  uint32_t attributes = kNoAttributes;
  uint32_t flags = 0;
  struct {
    uint32_t Size = 0;  // below the header's size: nothing to apply
    uint32_t Type = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Mode = 0;
  } entry;
  std::unique_ptr<RestoreTarget> target;
};

}  // namespace RestoreHelpers
