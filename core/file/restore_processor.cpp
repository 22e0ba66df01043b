// The common restore processor and the target that names the entry in its directory.
#include "core/file/restore_processor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/common/safe_assert.h"
#include "core/file/backup_source.h"
#include "core/file/utils.h"
#include "core/include/file/posix_control.h"

namespace {

using BackupSource::Canceled;
using BackupSource::kAssertFile;
using BackupSource::kCopyPieceBytes;
using BackupSource::kSource;
using Common::Error;

// Raising and asserting sites.
constexpr Common::Site kPlainCanceledBeforeReadSite{"RestorePlainStream", 283};
constexpr Common::Site kPlainCanceledBeforeWriteSite{"RestorePlainStream", 298};
constexpr Common::Site kStreamHeaderShortSite{"RestoreWindowsStream", 705};
constexpr Common::Site kSparseTooShortSite{"RestoreWindowsStream", 728};
constexpr Common::Site kSkipCanceledSite{"RestoreWindowsStream", 745};
constexpr Common::Site kBlockBoundsSite{"RestoreWindowsStream", 760};
constexpr Common::Site kBlockCanceledBeforeReadSite{"RestoreWindowsStream", 780};
constexpr Common::Site kBlockCanceledBeforeWriteSite{"RestoreWindowsStream", 792};
constexpr Common::Site kSecurityErrorSite{"Ask4SecurityWriting", 919};
constexpr Common::Site kFileTargetAssertSite{"MayCreateFile", 965};
constexpr Common::Site kKindContradictionSite{"MayCreate", 1093};
constexpr Common::Site kRestoreCanceledSite{"DoRestore", 1143};
constexpr Common::Site kAnswerOneAssertSite{"DoRestore", 1184};
constexpr Common::Site kTypeThreeSite{"ProcessChunk", 1249};
constexpr Common::Site kDeviceRecordSite{"ProcessChunk", 1301};
constexpr Common::Site kLinkRecordSite{"ProcessChunk", 1318};
constexpr Common::Site kUnknownTypeAssertSite{"ProcessEntryChunk", 1327};
constexpr Common::Site kWinntStreamSite{"ProcessWinntStream", 1350};
constexpr Common::Site kRestoreNoSourceSite{"DoRestore", 609};
constexpr Common::Site kRestoreNoTargetSite{"DoRestore", 611};
constexpr Common::Site kChunkNoReaderSite{"ProcessChunk", 649};
constexpr Common::Site kEntryTooLargeSite{"ProcessChunk", 712};
constexpr Common::Site kStreamSizeWrapsSite{"RestoreWindowsStream", 785};

// This is the largest int64. Passed as the length to RestorePlainStream, it makes the copy stop
// only when the chunk reader returns zero bytes.
constexpr uint64_t kWholeChunkBytes = 0x7FFFFFFFFFFFFFFF;
constexpr uint32_t kAttributeBytes = 4;
constexpr uint32_t kTimesBytes = 16;
constexpr uint32_t kFlagsBytes = 4;
// The body of a sparse-block stream starts with its 8-byte little-endian file offset.
constexpr uint32_t kSparseOffsetBytes = 8;
// File positions must fit in int64, because SeekCur takes a signed offset.
constexpr uint64_t kLargestFilePosition = std::numeric_limits<int64_t>::max();

// Nodes restored from a record without a mode; a device stays private to its owner.
constexpr uint32_t kDefaultNodeMode = 0644;
constexpr uint32_t kDefaultDeviceMode = 0600;

using EntryTypes::kFirstDirectoryLikeType;
using EntryTypes::kTypeBlockDevice;
using EntryTypes::kTypeCharDevice;
using EntryTypes::kTypeDirectory;
using EntryTypes::kTypeFifo;
using EntryTypes::kTypeRegular;
using EntryTypes::kTypeRegularAlias;
using EntryTypes::kTypeSocket;
using EntryTypes::kTypeSymLink;

}  // namespace

// ---- Restore -----------------------------------------------------------------------------

namespace RestoreHelpers {

namespace {

// The directory's outcome, taken out of it; success, or the tolerated code, is success.
Error TakeDirResult(ro_dir& dir, uint32_t tolerated) {
  Error error = TakeLastError(dir);
  // A tolerated value of 0 tolerates nothing. The setters pass FILE_NOT_SUPPORTED, so a file
  // system that cannot keep a property does not fail the restore.
  if (error.IsEmpty() || (tolerated != 0 && error.GetCode() == tolerated)) return Common::NoError;
  return error;
}

// The error is both kept in the target and returned. DoRestore's loop then stops, and the target's
// destructor sees the error.
Error StoreError(RestoreTarget& target, Error error) {
  target.error = error;
  return error;
}

// Stores the outcome of a target operation; true on success.
bool Succeeded(RestoreTarget& target, Error outcome) {
  // The outcome replaces any earlier error in the target.
  target.error = outcome;
  return outcome.IsEmpty();
}

// Whether the target can be (or already is) of `kind`; creates it once through `create`.
template <typename Create>
bool MayCreate(RestoreTarget& target, uint32_t kind, Create create) {
  // Asking again for the kind already created succeeds without creating anything. Asking for a
  // different kind is FILE_CORRUPTED, for example an attributes chunk that made a directory
  // followed by a link record. The kind is set only after a successful creation, so a failed
  // creation leaves the target uncreated.
  if (target.kind == kind) return true;
  if (target.kind != kTargetNotCreated) {
    target.error = Common::MakeError(kSource.At(kKindContradictionSite), Common::FILE_CORRUPTED);
    return false;
  }
  if (!create()) return false;
  target.kind = kind;
  return true;
}

bool MayCreateDirectory(RestoreTarget& target) {
  return MayCreate(target, kTypeDirectory, [&] { return Succeeded(target, target.CreateDirectory()); });
}

bool MayCreateFile(RestoreTarget& target) {
  return MayCreate(target, kTypeRegular, [&] {
    std::unique_ptr<ro_file> file;
    bool result = Succeeded(target, target.CreateFile(file));
    // The file handle must exist exactly when creation succeeded. On success the target owns it,
    // and the data chunks, times and flags then go through it.
    if ((file != nullptr) != result) SafeAssert("(FileTarget != 0) == result", kAssertFile, kFileTargetAssertSite);
    if (result) target.file = std::move(file);
    return result;
  });
}

bool MayCreateDevice(RestoreTarget& target, uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  // A record without a mode must not become 07777 with setuid, setgid and sticky bits.
  if (mode == kEntryFieldAbsent)
    mode = type == kTypeCharDevice || type == kTypeBlockDevice ? kDefaultDeviceMode : kDefaultNodeMode;
  // The kind is the entry type itself, so a fifo and a socket count as different kinds. A missing
  // mode gives a char device 0600 and a fifo 0644.
  return MayCreate(target, static_cast<int32_t>(type),
                   [&] { return Succeeded(target, target.CreateDevice(type, mode, major, minor)); });
}

bool MayCreateLink(RestoreTarget& target, const char16_t* link) {
  return MayCreate(target, kTypeSymLink, [&] { return Succeeded(target, target.CreateLink(link)); });
}

void RestoreAttributes(RestoreTarget& target, uint32_t attributes) {
  // These setters do nothing once the target holds an error, so the first failure is the one kept
  // and reported.
  if (target.error) return;
  target.error = target.SetAttributes(attributes);
}

void RestoreOwner(RestoreTarget& target, uint32_t uid, uint32_t gid) {
  if (target.error) return;
  target.error = target.SetOwner(uid, gid);
}

void RestorePermissions(RestoreTarget& target, uint32_t mode) {
  if (target.error) return;
  // No mode in the record: the entry keeps the mode it was created with.
  if (mode == kEntryFieldAbsent) return;
  target.error = target.SetPermissions(mode);
}

void RestoreTimes(RestoreTarget& target, uint64_t modified, uint64_t created, uint64_t accessed) {
  if (target.error) return;
  // Missing times fall back in a chain. With modified 0, created 5 and accessed 0, all three
  // become 5.
  if (modified == 0) modified = created;
  if (accessed == 0) accessed = modified;
  // With a file open, the times are set through its handle. Otherwise they are set by name in the
  // directory.
  if (target.file) {
    PosixControl::SetFileTimesRequest block{PosixControl::kSetFileTimes, static_cast<int64_t>(modified),
                                            static_cast<int64_t>(created), static_cast<int64_t>(accessed)};
    target.file->IOCTL(&block);
    target.error = TakeLastError(*target.file);
    return;
  }
  target.error = target.SetTimes(modified, created, accessed);
}

// Its outcome is stored nowhere: flags a file system does not keep cost the restore nothing.
void RestoreFlags(RestoreTarget& target, uint32_t flags) {
  if (target.file)
    SetFileFlags(target.file.get(), flags).IgnoreError();
  else
    target.SetFlags(flags).IgnoreError();
}

uint32_t Ask4SecurityWriting(RestoreTarget& target, const RestoreRequestBody& request) {
  constexpr uint32_t kNoCallbackAnswer = 2;
  // With no callback the answer is 2, which DoRestore treats as ending the restore without the
  // ownership.
  if (request.Callback == nullptr) return kNoCallbackAnswer;
  Common::WString path;
  if (auto* readable = dynamic_cast<i_dir*>(target.dir))
    if (const char16_t* dirPath = readable->GetDirPath()) path = dirPath;
  // The path is the directory's path, when the directory is an i_dir that knows it, with the entry
  // name appended.
  path += target.name;
  Error question = Common::MakeError(kSource.At(kSecurityErrorSite), Common::FILE_SECURITY_ERROR);
  // The target's error goes below a FILE_SECURITY_ERROR, and the callback's answer is returned as
  // it stands.
  question.AddCause(target.error);
  return request.Callback->HandleSecurityError(question, path.c_str());
}

Error WriteExact(o_file& file, const void* buffer, uint32_t length) {
  ::Write(file, buffer, length);
  if (file.last_error) return TakeLastError(file);
  return Common::NoError;
}

// The copy runs in pieces of at most kCopyPieceBytes, or whatever length remains, and stops early
// with success at a zero-byte read. Unlike the backup side, Progress gets each piece's count, not
// a running total.
Error RestorePlainStream(i_file& reader, ro_file& file, uint64_t length, BackupCallback* callback) {
  std::vector<uint8_t> buffer(kCopyPieceBytes);
  uint64_t copied = 0;
  while (copied < length) {
    if (Canceled(callback)) return Common::MakeError(kSource.At(kPlainCanceledBeforeReadSite), Common::FILE_CANCELED);
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceBytes, length - copied));
    uint32_t count = 0;
    reader.Read(buffer.data(), piece, &count);
    if (reader.last_error) return TakeLastError(reader);
    if (count == 0) return Common::NoError;
    if (Canceled(callback)) return Common::MakeError(kSource.At(kPlainCanceledBeforeWriteSite), Common::FILE_CANCELED);
    if (Error error = WriteExact(file, buffer.data(), count)) return error;
    copied += count;
    if (callback != nullptr) callback->Progress(count);
  }
  return Common::NoError;
}

// Skips a stream the restore does not handle: its name and its body.
Error SkipStream(i_file& reader, uint64_t length, std::vector<uint8_t>& buffer, BackupCallback* callback) {
  // Each piece is read with ReadExact rather than stopping at a zero-byte read. Skipped bytes are
  // not reported as progress.
  while (length > 0) {
    if (Canceled(callback)) return Common::MakeError(kSource.At(kSkipCanceledSite), Common::FILE_CANCELED);
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceBytes, length));
    if (Error error = ReadExact(reader, buffer.data(), piece)) return error;
    length -= piece;
  }
  return Common::NoError;
}

// Copies one block of a data or sparse-block stream at the file's current position.
Error CopyBlock(i_file& reader, ro_file& file, uint64_t length, std::vector<uint8_t>& buffer,
                BackupCallback* callback) {
  // Cancellation is checked before each read and again before each write. Progress is reported per
  // piece.
  while (length > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceBytes, length));
    if (Canceled(callback)) return Common::MakeError(kSource.At(kBlockCanceledBeforeReadSite), Common::FILE_CANCELED);
    if (Error error = ReadExact(reader, buffer.data(), piece)) return error;
    if (Canceled(callback)) return Common::MakeError(kSource.At(kBlockCanceledBeforeWriteSite), Common::FILE_CANCELED);
    if (Error error = WriteExact(file, buffer.data(), piece)) return error;
    if (callback != nullptr) callback->Progress(piece);
    length -= piece;
  }
  return Common::NoError;
}

// The header fields are all little-endian: Id at 0, Attributes at 4, a 64-bit Size at 8, and
// NameSize at 16.
StreamHeader DecodeStreamHeader(const uint8_t* raw) {
  StreamHeader header;
  header.Id = BackupFormat::LoadLe32(raw);
  header.Attributes = BackupFormat::LoadLe32(raw + 4);
  header.Size = BackupFormat::LoadLe64(raw + 8);
  header.NameSize = BackupFormat::LoadLe32(raw + 16);
  return header;
}

// The target of a link record's extra bytes (after the 16-bit length): up to its zero
// unit, which must lie inside the record. False for a record too short, of odd length or
// without that unit.
bool DecodeLinkTarget(const std::vector<uint8_t>& extra, Common::WString& link) {
  constexpr size_t kLengthFieldBytes = 2;
  constexpr size_t kMinimumBytes = kLengthFieldBytes + sizeof(char16_t);
  // The minimum is 4 bytes: the length field plus one zero unit. The 16-bit length itself is not
  // read. For extra bytes len, len, 'a', 0, 0, 0, the link is "a" and the result is true.
  if (extra.size() < kMinimumBytes || extra.size() % sizeof(char16_t) != 0) return false;
  link.clear();
  for (size_t at = kLengthFieldBytes; at + sizeof(char16_t) <= extra.size(); at += sizeof(char16_t)) {
    char16_t unit = BackupFormat::LoadLe16(extra.data() + at);
    if (unit == 0) return true;
    link.push_back(unit);
  }
  return false;
}

}  // namespace

DirRestoreTarget::~DirRestoreTarget() {
  // The file handle is released before the entry is removed.
  file.reset();
  // Only a created entry that is not a directory and that ended in an error is removed. A
  // directory stays even after a failure.
  if (kind != kTargetNotCreated && kind != kTypeDirectory && error) {
    dir->Remove(name);
    // Removing the half-made entry is best effort; the directory must not keep its error.
    TakeLastError(*dir).IgnoreError();
  }
}

// "Already exists" counts as success only over a directory: the owner and mode of the
// stream are applied to what stands there next, and they must not land on a file.
Common::Error DirRestoreTarget::CreateDirectory() {
  dir->CreateDir(name, nullptr);
  // Any error other than FILE_ALREADY_EXISTS is returned as it stands.
  Error error = TakeDirResult(*dir, 0);
  if (error.GetCode() != Common::FILE_ALREADY_EXISTS) return error;
  auto* readable = dynamic_cast<i_dir*>(dir);
  // When the directory cannot be read, the name cannot be checked, so "already exists" stays an
  // error.
  if (readable == nullptr) return error;
  // Whether the name is a directory itself (not a link to one, nor anything else); GetType
  // gives 0 whenever the entry cannot be stat'ed. The question leaves no error behind.
  std::unique_ptr<i_dir::iterator> entry(readable->GetIterator(name));
  const bool directory = entry != nullptr && entry->GetType() == kTypeDirectory && !entry->last_error;
  // The iterator lookup may leave an error on the directory, and this clears it.
  ReplaceLastError(*readable, Common::NoError);
  return directory ? Common::NoError : error;
}

Common::Error DirRestoreTarget::CreateFile(std::unique_ptr<ro_file>& created) {
  created.reset(dir->Create(name, false, nullptr));
  return TakeDirResult(*dir, 0);
}

Common::Error DirRestoreTarget::CreateDevice(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  dir->CreateDeviceNode(name, type, mode, major, minor);
  return TakeDirResult(*dir, 0);
}

Common::Error DirRestoreTarget::CreateLink(const char16_t* link) {
  dir->CreateSymLink(name, link, kTypeSymLink, 0);
  return TakeDirResult(*dir, 0);
}

Common::Error DirRestoreTarget::SetAttributes(uint32_t attributes) {
  dir->SetDOSAttributes(name, attributes);
  // This setter and the owner, permission and time setters all tolerate FILE_NOT_SUPPORTED.
  return TakeDirResult(*dir, Common::FILE_NOT_SUPPORTED);
}

Common::Error DirRestoreTarget::SetOwner(uint32_t uid, uint32_t gid) {
  dir->SetUnixOwner(name, uid, gid);
  return TakeDirResult(*dir, Common::FILE_NOT_SUPPORTED);
}

Common::Error DirRestoreTarget::SetPermissions(uint32_t mode) {
  dir->SetUnixPermissions(name, mode);
  return TakeDirResult(*dir, Common::FILE_NOT_SUPPORTED);
}

Common::Error DirRestoreTarget::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  PosixControl::SetEntryTimesRequest block{PosixControl::kSetEntryTimes, name, static_cast<int64_t>(modification),
                                           static_cast<int64_t>(creation), static_cast<int64_t>(access)};
  dir->IOCTL(&block);
  return TakeDirResult(*dir, Common::FILE_NOT_SUPPORTED);
}

Common::Error DirRestoreTarget::SetFlags(uint32_t flags) { return SetFlagsByName(dir, name, flags); }

RestoreChunkProcessor::~RestoreChunkProcessor() = default;

// The default hook declines every stream with FILE_NOT_SUPPORTED, and RestoreWindowsStream then
// handles the stream itself. A derived processor returns success to say it consumed the stream.
// Any other error aborts the stream.
Common::Error RestoreChunkProcessor::ProcessWinntStream(i_file*, const StreamHeader*, BackupCallback*) {
  return Common::MakeError(kSource.At(kWinntStreamSite), Common::FILE_NOT_SUPPORTED);
}

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(ro_dir* dir, const char16_t* name)
    : target(std::make_unique<DirRestoreTarget>(dir, name)) {}

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(std::unique_ptr<RestoreTarget> restoreTarget)
    : target(std::move(restoreTarget)) {}

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() = default;

// Chunks are read until the source has none left, with a cancellation check before each one. The
// entry is then finished in order: a file if nothing was created, then attributes, times, owner
// and mode, Finish, and finally flags.
Common::Error CommonRestoreChunkProcessor::DoRestore(const RestoreRequestBody& request) {
  RestoreTarget& t = *target;
  // Without a source or a name there is nothing to restore from or to.
  if (request.Source == nullptr)
    return StoreError(t, Common::MakeError(kSource.At(kRestoreNoSourceSite), Common::FILE_READ_ERROR));
  if (t.dir == nullptr || t.name == nullptr)
    return StoreError(t, Common::MakeError(kSource.At(kRestoreNoTargetSite), Common::FILE_CREATE_ERROR));

  for (;;) {
    // Data chunks store their failures only in the target and return success, so this check is
    // what stops the loop on them.
    if (t.error) return t.error;
    if (Canceled(request.Callback))
      return StoreError(t, Common::MakeError(kSource.At(kRestoreCanceledSite), Common::FILE_CANCELED));
    uint8_t type = 0;
    std::unique_ptr<i_file> reader(request.Source->NextChunk(&type));
    // A null reader means the source has no more chunks.
    if (!reader) break;
    if (Error error = ProcessChunk(type, reader, request)) return StoreError(t, error);
  }
  if (t.error) return t.error;

  // A stream with no entry record, no directory attribute and no data still yields an empty file.
  if (t.kind == kTargetNotCreated && !MayCreateFile(t)) return t.error;
  if (attributes != kNoAttributes) RestoreAttributes(t, attributes);
  // times[0] is the modification time and times[1] the creation time. Access is passed as 0, so it
  // follows the modification time.
  if (times[0] != 0 || times[1] != 0) RestoreTimes(t, times[0], times[1], 0);
  // Ownership is applied only when the recorded entry size covers the whole header.
  if (entry.Size >= EntryRecordLayout::kHeaderBytes) {
    RestoreOwnership();
    if (t.error) {
      uint32_t answer = Ask4SecurityWriting(t, request);
      // Answer 0 returns the error. Answer 1 is asserted against, and it then falls through like
      // any answer other than 0 and 2: the error stays set, Finish is skipped, and the error is
      // returned after the flags.
      if (answer == 0) return t.error;
      if (answer == 1) SafeAssert("false", kAssertFile, kAnswerOneAssertSite);
      // The refusal stays in the target, so the entry goes when the processor does.
      if (answer == 2) return Common::NoError;
    }
  }
  // The entry is whole: put in place before the flags, which may forbid renaming it.
  if (!t.error) t.error = t.Finish();
  // The flags are applied even when the target holds an error, because RestoreFlags does not look
  // at it.
  if (flags != 0) RestoreFlags(t, flags);
  return t.error;
}

void CommonRestoreChunkProcessor::RestoreOwnership() {
  // Permissions are skipped when setting the owner failed, since RestorePermissions returns early
  // on the target's error.
  RestoreOwner(*target, entry.Uid, entry.Gid);
  RestorePermissions(*target, entry.Mode);
}

Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t type, std::unique_ptr<i_file>& reader,
                                                        const RestoreRequestBody& request) {
  RestoreTarget& t = *target;
  if (!reader) return StoreError(t, Common::MakeError(kSource.At(kChunkNoReaderSite), Common::FILE_READ_ERROR));

  switch (type) {
    case CHUNK_ATTRIBUTES: {
      uint8_t word[kAttributeBytes];
      if (Error error = ReadExact(*reader, word, sizeof word)) return StoreError(t, error);
      attributes = BackupFormat::LoadLe32(word);
      // The directory bit creates the directory right away. A failed creation is left in the
      // target for DoRestore's loop to report.
      if (attributes & kAttributeDirectory) MayCreateDirectory(t);
      return Common::NoError;
    }
    case CHUNK_STREAMS:
    case CHUNK_DATA: {
      // On a failed creation the chunk is left unread. When the target is already another kind, it
      // has no file, so the data is ignored.
      if (t.kind == kTargetNotCreated && !MayCreateFile(t)) return Common::NoError;
      if (!t.file) return Common::NoError;
      if (type == CHUNK_DATA) {
        t.error = RestorePlainStream(*reader, *t.file, kWholeChunkBytes, request.Callback);
      } else {
        // The reader is moved out, so the caller's pointer is null afterwards and the chunk reader
        // is released when this branch ends.
        std::unique_ptr<i_file> taken = std::move(reader);
        t.error = RestoreWindowsStream(*taken, *t.file, request.Callback);
      }
      if (!t.error) {
        // The file is flushed only after a successful copy, and the flush's error is taken from
        // the file.
        t.file->Flush();
        t.error = TakeLastError(*t.file);
      }
      return Common::NoError;
    }
    case CHUNK_RESERVED3:
      // This chunk type is unsupported before anything has been created. After that it is ignored.
      if (t.kind == kTargetNotCreated)
        return StoreError(t, Common::MakeError(kSource.At(kTypeThreeSite), Common::FILE_NOT_SUPPORTED));
      return Common::NoError;
    case CHUNK_TIMES: {
      // With kRestoreIgnoreTimes set, the chunk is left unread and the times stay as they were.
      if (request.Flags & kRestoreIgnoreTimes) return Common::NoError;
      uint8_t raw[kTimesBytes];
      if (Error error = ReadExact(*reader, raw, sizeof raw)) return StoreError(t, error);
      times[0] = BackupFormat::LoadLe64(raw);
      times[1] = BackupFormat::LoadLe64(raw + 8);
      return Common::NoError;
    }
    case CHUNK_ENTRY:
      return ProcessEntryChunk(*reader);
    case CHUNK_FLAGS: {
      uint8_t word[kFlagsBytes];
      if (Error error = ReadExact(*reader, word, sizeof word)) return StoreError(t, error);
      flags = BackupFormat::LoadLe32(word);
      return Common::NoError;
    }
    default:
      // Chunks of unknown types are skipped unread.
      return Common::NoError;
  }
}

Common::Error CommonRestoreChunkProcessor::ProcessEntryChunk(i_file& reader) {
  namespace L = EntryRecordLayout;
  RestoreTarget& t = *target;
  uint8_t header[L::kHeaderBytes];
  if (Error error = ReadExact(reader, header, sizeof header)) return StoreError(t, error);
  entry.Size = BackupFormat::LoadLe32(header + L::kSizeOffset);
  entry.Type = BackupFormat::LoadLe32(header + L::kTypeOffset);
  entry.Uid = BackupFormat::LoadLe32(header + L::kUidOffset);
  entry.Gid = BackupFormat::LoadLe32(header + L::kGidOffset);
  entry.Mode = BackupFormat::LoadLe32(header + L::kModeOffset);

  // One cap for every type: no record is longer than the longest link record.
  if (entry.Size > L::kMaxBytes)
    return StoreError(t, Common::MakeError(kSource.At(kEntryTooLargeSite), Common::FILE_CORRUPTED));
  // The max avoids an unsigned underflow. A Size of 0 gives no extra bytes, and a Size of the
  // header plus 8 gives 8.
  uint32_t extraBytes = std::max(entry.Size, L::kHeaderBytes) - L::kHeaderBytes;
  std::vector<uint8_t> extra(extraBytes);
  if (extraBytes > 0)
    if (Error error = ReadExact(reader, extra.data(), extraBytes)) return StoreError(t, error);

  switch (entry.Type) {
    case kTypeRegular:
    case kTypeRegularAlias:
      // A failed creation is kept in the target's error for the data chunks to report.
      static_cast<void>(MayCreateFile(t));
      return Common::NoError;
    case kTypeCharDevice:
    case kTypeBlockDevice: {
      constexpr uint32_t kDeviceNumbersBytes = L::kDeviceBytes - L::kHeaderBytes;
      if (extraBytes < kDeviceNumbersBytes)
        return StoreError(t, Common::MakeError(kSource.At(kDeviceRecordSite), Common::FILE_CORRUPTED));
      // The device record holds the major number at extra offset 0 and the minor number at offset
      // 4.
      MayCreateDevice(t, entry.Type, entry.Mode, BackupFormat::LoadLe32(extra.data()),
                      BackupFormat::LoadLe32(extra.data() + 4));
      return Common::NoError;
    }
    case kTypeFifo:
    case kTypeSocket:
      // Fifos and sockets carry no device numbers. Their mode is the record's, or 0644 when the
      // record has none.
      MayCreateDevice(t, entry.Type, entry.Mode, 0, 0);
      return Common::NoError;
    case kTypeSymLink: {
      Common::WString link;
      if (!DecodeLinkTarget(extra, link))
        return StoreError(t, Common::MakeError(kSource.At(kLinkRecordSite), Common::FILE_CORRUPTED));
      MayCreateLink(t, link.c_str());
      return Common::NoError;
    }
    case kTypeDirectory:
      MayCreateDirectory(t);
      return Common::NoError;
    default:
      SafeAssert("!\"What type is it? You shall create this item.\"", kAssertFile, kUnknownTypeAssertSite);
      // After the assertion, an unknown type is restored as a regular file, unless something was
      // already created.
      if (t.kind == kTargetNotCreated) static_cast<void>(MayCreateFile(t));  // as for a regular file
      return Common::NoError;
  }
}

// Stream headers are read until a clean end. Each header is first offered to the hook. Unnamed
// data streams are copied in sequence, sparse blocks are written at their offsets, and every other
// stream is skipped. `pos` follows the file's position and `end` the data so far, so a block at
// offset 4096 of length 512 after 100 data bytes seeks 3996 and leaves pos and end at 4608.
Common::Error CommonRestoreChunkProcessor::RestoreWindowsStream(i_file& reader, ro_file& file,
                                                                BackupCallback* callback) {
  std::vector<uint8_t> buffer(kCopyPieceBytes);
  uint64_t pos = 0;  // the file's position
  uint64_t end = 0;  // the end of the data restored so far, holes included
  for (;;) {
    uint8_t raw[kStreamHeaderBytes];
    uint32_t count = 0;
    reader.Read(raw, sizeof raw, &count);
    if (reader.last_error) return TakeLastError(reader);
    // Zero bytes at a header boundary is the normal end. A partial header is FILE_END_OF_FILE.
    if (count == 0) break;
    if (count < sizeof raw) return Common::MakeError(kSource.At(kStreamHeaderShortSite), Common::FILE_END_OF_FILE);
    StreamHeader header = DecodeStreamHeader(raw);

    Error hooked = ProcessWinntStream(&reader, &header, callback);
    if (!hooked) continue;
    if (hooked.GetCode() != Common::FILE_NOT_SUPPORTED) return hooked;

    uint64_t offset = 0;
    uint64_t length = 0;
    // A data stream is placed at offset 0, so it must come before any non-empty block. A named
    // data stream is skipped.
    if (header.Id == kStreamData && header.NameSize == 0) {
      length = header.Size;
    } else if (header.Id == kStreamSparseBlock && header.NameSize == 0) {
      if (header.Size < kSparseOffsetBytes)
        return Common::MakeError(kSource.At(kSparseTooShortSite), Common::FILE_CORRUPTED);
      uint8_t at[kSparseOffsetBytes];
      if (Error error = ReadExact(reader, at, sizeof at)) return error;
      offset = BackupFormat::LoadLe64(at);
      // The block length excludes the 8-byte offset.
      length = header.Size - kSparseOffsetBytes;
    } else {
      // A name and a body whose sizes wrap cannot both be in the chunk.
      if (header.Size > std::numeric_limits<uint64_t>::max() - header.NameSize)
        return Common::MakeError(kSource.At(kStreamSizeWrapsSite), Common::FILE_CORRUPTED);
      // The name and the body are skipped together, because neither is restored.
      if (Error error = SkipStream(reader, header.Size + header.NameSize, buffer, callback)) return error;
      continue;
    }

    // A block must start at or after the data restored so far and end where a file
    // position can still reach.
    if (offset < end || length > kLargestFilePosition || offset > kLargestFilePosition - length)
      return Common::MakeError(kSource.At(kBlockBoundsSite), Common::FILE_CORRUPTED);
    // `end` also moves for an empty block, so an empty block at offset 8192 still sets the file
    // size to 8192 through the trailing-hole write.
    end = offset + length;
    if (length == 0) continue;
    if (pos < offset) {
      // The seek is relative to `pos`, which never passes `offset`, because offset is at least end
      // and end is at least pos.
      file.SeekCur(static_cast<int64_t>(offset - pos));
      if (file.last_error) return TakeLastError(file);
    }
    if (Error error = CopyBlock(reader, file, length, buffer, callback)) return error;
    pos = end;
  }

  if (pos < end) {
    // The data ends with a hole: one zero byte at its last position gives the file its size.
    file.SeekCur(static_cast<int64_t>(end - pos - 1));
    if (file.last_error) return TakeLastError(file);
    const uint8_t zero = 0;
    if (Error error = WriteExact(file, &zero, 1)) return error;
  }
  return Common::NoError;
}

}  // namespace RestoreHelpers
