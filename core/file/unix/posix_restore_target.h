// The target of a POSIX restore: the entry reached by descriptor alone beneath the
// directory handed in. Used by the POSIX restore processor; nothing else uses this header.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/file/restore_processor.h"
#include "core/file/unix/posix_entry_access.h"
#include "core/file/unix/posixsp.h"

#pragma GCC visibility push(hidden)

// The entry of a restore, reached by descriptor alone. The directory that holds it is
// opened once, at the start, as ReachParent reaches it. Everything after acts through
// descriptors: a regular file is written under a temporary name and renamed over the
// name once it is whole; a directory is made at the name, or one standing there taken,
// and held there; any other entry is made in a directory of the restore's own beside the
// name, which no one else can reach, held there by a descriptor and moved to the name
// without replacing anything once its owner, mode and times are set. Whatever else is
// planted or swapped in on the way is refused or replaced, never written through.
class PosixRestoreTarget : public RestoreHelpers::RestoreTarget {
  using Descriptor = PosixEntryAccess::Descriptor;
  using Error = Common::Error;

 public:
  PosixRestoreTarget(posix_dir* directory, const char16_t* entry_name);
  ~PosixRestoreTarget() override;

  Error CreateDirectory() override;
  Error CreateFile(std::unique_ptr<ro_file>& created) override;
  Error CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) override;
  Error CreateLink(const char16_t* link) override;
  Error SetAttributes(uint32_t attributes) override;
  Error SetOwner(uint32_t uid, uint32_t gid) override;
  Error SetPermissions(uint32_t mode) override;
  Error SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  Error SetFlags(uint32_t flags) override;
  Error Finish() override;

  // The descriptor extended attributes are set through: the file's, else none.
  int FileDescriptor() const { return own_file != nullptr ? own_file->GetFd() : -1; }
  const std::string& EntryPath() const { return entry_path; }

 private:
  // Holds the entry just made in the staging directory by a descriptor that opens nothing,
  // once it proves to be one of `type` that only the restore made.
  Error HoldCreated(mode_t type);
  // Whether the file system shows a file the restore makes as its own and closed to
  // others, by a probe file made and removed in the parent; false when none can be made.
  bool ShowsWhatItMakes(bool* shows);
  // Makes a probe file at a temporary name in the parent, closed at once: its status and name.
  Error MakeProbe(struct stat64* st, std::string* name);
  // The staging directory: made 0700 at a temporary name beside the entry, and proved
  // empty, the restore's own and closed to everyone else through its descriptor. Where the
  // file system cannot show that, the restore fails as unsupported.
  Error MakeStagingDirectory(const Common::Site& site, const char* path2);
  // Moves the staged entry to its name without replacing anything; a name taken fails at
  // `site` with EEXIST, as a create at a taken name does.
  Error Place(const Common::Site& site, const char* path2);
  // Removes the staged entry when it is still the one made, then the staging directory.
  void DropStaging();
  // Removes `name` from the parent when it is still the inode the restore made.
  void RemoveIfOurs(const std::string& name, const struct stat64& made);
  std::string TemporaryName();
  // The umask, from the system or else from a probe file made and removed in the parent.
  Error LearnUmask(mode_t* mask);

  // The failure to reach the entry's directory, as operation `site` reports it.
  Error Unreached(const Common::Site& site, uint32_t code, const char* path2 = nullptr) const;

  int unreached = 0;        // why the entry's directory was not reached (errno), for every operation
  Descriptor parent;        // the directory that holds the entry
  std::string last;         // the entry's own name in it
  std::string entry_path;   // the entry's native path, for error parameters
  Descriptor held;          // what was created or found at the name (not a regular file)
  bool made = false;        // the restore created what `held` or the file is open on
  struct stat64 identity {};  // of the file the restore created, or of the entry it holds in `staging`
  posix_file* own_file = nullptr;  // the target's file, owned by `file`
  std::string temporary;    // the file's temporary name until it is renamed over the name
  bool mode_set = false;    // the stream's mode was given to the file
  Descriptor staging;       // the restore's own directory beside the entry, while it exists
  std::string staging_name;  // its name in the parent
  struct stat64 staging_identity {};
  bool staged = false;      // the entry stands in `staging` under `last`
  const Common::Site* place_site = nullptr;  // where a staged entry's taken name fails
  std::string place_path2;  // and that failure's second path (a link's target)
};

#pragma GCC visibility pop
