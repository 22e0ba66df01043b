// The common backup writer: the chunks of one entry, and the failure of their writing
// wrapped with the entry's directory and name.
#include "core/file/backup_writer.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/file/backup_error.h"
#include "core/file/backup_source.h"
#include "core/file/utils.h"

namespace {

using BackupSource::Canceled;
using BackupSource::kCopyPieceBytes;
using BackupSource::kSource;
using Common::Error;

// Raising sites.
constexpr Common::Site kBackupFailedSite{"CommonBackupFile", 103};
constexpr Common::Site kNoIteratorSite{"CommonBackupFile", 113};
constexpr Common::Site kNoSinkSite{"CommonBackupFile", 117};
constexpr Common::Site kCanceledBeforeFillSite{"BackupPlainStream", 242};
constexpr Common::Site kCanceledBeforeWriteSite{"BackupPlainStream", 258};
constexpr Common::Site kLinkTooLongSite{"CommonBackupFile", 196};
constexpr Common::Site kNoDirectorySite{"CommonBackupFile", 266};
constexpr Common::Site kPlainNoBufferSite{"BackupPlainStream", 331};

// The CHUNK_ATTRIBUTES payload is one little-endian 32-bit word. The CHUNK_TIMES payload is two
// little-endian 64-bit times: modification at offset 0, creation at offset 8.
constexpr uint32_t kAttributeBytes = 4;
constexpr uint32_t kTimesBytes = 16;

using EntryTypes::kFirstDirectoryLikeType;
using EntryTypes::kTypeBlockDevice;
using EntryTypes::kTypeCharDevice;
using EntryTypes::kTypeRegular;
using EntryTypes::kTypeRegularAlias;
using EntryTypes::kTypeSymLink;

// "Error occurred while backing up." about entry `name` of the directory at `path`, with
// `cause` below it. Without memory the out-of-memory record carries the cause.
Error BackupFailed(const char16_t* path, const char16_t* name, const Error& cause) {
  // Error::Adopt takes ownership of the record, which AllocateBackupRecord gives back as null when
  // memory runs out.
  Error error = Error::Adopt(AllocateBackupRecord(kSource.At(kBackupFailedSite), Common::FILE_BACKUP_ERROR,
                                                  Common::GetCodeText(Common::FILE_BACKUP_ERROR), path, name));
  // The writing failure goes below the backup error, so the caller sees the entry's path and name
  // first and the real cause underneath.
  error.AddCause(cause);
  return error;
}

// ---- Writing chunks ----------------------------------------------------------------------

// One fixed-size record as a chunk of its own. Without a buffer nothing is copied and the
// chunk stays empty.
Error WriteRecordChunk(ChunkSink& sink, uint32_t type, const uint8_t* record, uint32_t length) {
  // The chunk writer is owned here and destroyed on every return path, including the early error
  // returns.
  std::unique_ptr<ChunkWriter> writer(sink.CreateChunk(type));
  if (!writer) return TakeLastError(sink);
  // The payload gets exactly `length` bytes and its size is set to match. A null buffer is still
  // handed to WriteBuffer.
  std::unique_ptr<raw_data> buffer = GetWholeBuffer(*writer, length);
  if (buffer) {
    std::memcpy(buffer->Payload(), record, length);
    buffer->size = length;
  }
  writer->WriteBuffer(buffer);
  // The writer's error is taken out of it, so it is returned once and not left on the writer.
  if (writer->last_error) return TakeLastError(*writer);
  return Common::NoError;
}

// The DOS attributes are used when the entry has them; -1 means it has none. Otherwise only the
// directory bit is derived from the type: any type at or after kFirstDirectoryLikeType gets
// kAttributeDirectory, and any other type gets 0.
uint32_t AttributeWord(i_dir::iterator& entry, uint32_t type) {
  int32_t dos = entry.GetDOSAttributes();
  if (dos != -1) return static_cast<uint32_t>(dos);
  return type >= kFirstDirectoryLikeType ? kAttributeDirectory : 0;
}

// A character device, a symlink or any type between them always gets a record. Any other entry
// gets one only when it has a Unix mode, which is not -1. So a regular file on a file system with
// modes still carries its owner, group and mode.
bool NeedsEntryRecord(uint32_t type, int32_t mode) {
  return (type >= kTypeCharDevice && type <= kTypeSymLink) || mode != -1;
}

Error WriteEntryChunk(ChunkSink& sink, i_dir::iterator& entry, uint32_t type, int32_t mode) {
  namespace L = EntryRecordLayout;
  const char16_t* target = nullptr;
  uint32_t units = 0;
  if (type == kTypeSymLink) {
    target = entry.GetLinkTarget();
    // A link with no readable target is written as an empty link of zero units.
    if (target == nullptr) target = u"";
    size_t length = std::char_traits<char16_t>::length(target);
    // The length field has 16 bits: a longer target would make the record lie.
    if (length > L::kMaxLinkUnits) return Common::MakeError(kSource.At(kLinkTooLongSite), Common::FILE_BACKUP_ERROR);
    units = static_cast<uint32_t>(length);
  }
  std::unique_ptr<uint8_t[]> record = NewEntryRecord(type, units);
  uint8_t* at = record.get();
  BackupFormat::StoreLe32(at + L::kUidOffset, static_cast<uint32_t>(entry.GetUnixOwner()));
  BackupFormat::StoreLe32(at + L::kGidOffset, static_cast<uint32_t>(entry.GetUnixGroup()));
  BackupFormat::StoreLe32(at + L::kModeOffset, static_cast<uint32_t>(mode));
  if (type == kTypeCharDevice || type == kTypeBlockDevice) {
    BackupFormat::StoreLe32(at + L::kMajorOffset, entry.GetDeviceMajor());
    BackupFormat::StoreLe32(at + L::kMinorOffset, entry.GetDeviceMinor());
  } else if (type == kTypeSymLink) {
    BackupFormat::StoreLe16(at + L::kLinkLengthOffset, static_cast<uint16_t>(units));
    // Each unit is stored little-endian, two bytes apart. For the target "ab", units is 2, with
    // 'a' at kLinkTargetOffset and 'b' at kLinkTargetOffset + 2.
    for (uint32_t i = 0; i < units; ++i) BackupFormat::StoreLe16(at + L::kLinkTargetOffset + 2 * i, target[i]);
    // The zero unit after the target is already there: the record starts zeroed.
  }
  // The chunk length comes from the same type and unit count that sized the allocation, so the
  // copy in WriteRecordChunk stays inside the record.
  return WriteRecordChunk(sink, CHUNK_ENTRY, at, EntryRecordSize(type, units));
}

}  // namespace

// ---- Backup ------------------------------------------------------------------------------

Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const BackupRequestBody& request) {
  if (dir == nullptr) return Common::MakeError(kSource.At(kNoDirectorySite), Common::FILE_OPEN_ERROR);
  // A null id backs up the directory itself through its self-iterator.
  std::unique_ptr<i_dir::iterator> entry(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!entry) return TakeLastError(*dir);

  uint32_t type = entry->GetType();
  std::unique_ptr<i_file> data;
  bool regular = type == kTypeRegular || type == kTypeRegularAlias;
  // A data file is opened only for a named entry of a regular type, and only while kBackupNoData
  // is clear. The directory itself never gets a data chunk.
  if (id != nullptr && regular && (request.Flags & kBackupNoData) == 0) {
    data.reset(dir->OpenI(entry.get(), true));
    if (!data) return TakeLastError(*dir);
  }

  return CommonBackupEntry(dir, data.get(), entry.get(), request);
}

Common::Error CommonBackupEntry(i_dir* dir, i_file* data, i_dir::iterator* entry, const BackupRequestBody& request) {
  // An Error tests true when it holds an error, so success returns NoError unchanged.
  Error written = CommonBackupFile(data, entry, request);
  if (!written) return Common::NoError;
  return BackupFailed(dir->GetDirPath(), entry->GetName(), written);
}

Common::Error CommonBackupFile(i_file* data, i_dir::iterator* entry, const BackupRequestBody& request) {
  if (entry == nullptr) return Common::MakeError(kSource.At(kNoIteratorSite), Common::FILE_OPEN_ERROR);
  if (request.Sink == nullptr) return Common::MakeError(kSource.At(kNoSinkSite), Common::FILE_WRITE_ERROR);
  ChunkSink& sink = *request.Sink;
  const bool metadata = (request.Flags & kBackupNoMetadata) == 0;

  uint32_t type = entry->GetType();
  uint32_t attributes = AttributeWord(*entry, type);
  if (metadata) {
    uint8_t word[kAttributeBytes];
    BackupFormat::StoreLe32(word, attributes);
    // Chunks go out in a fixed order: attributes, data, times, entry record. A failure stops the
    // sequence, and the chunks already written stay written.
    if (Error error = WriteRecordChunk(sink, CHUNK_ATTRIBUTES, word, sizeof word)) return error;
  }

  if (data != nullptr) {
    std::unique_ptr<ChunkWriter> writer(sink.CreateChunk(CHUNK_DATA));
    if (!writer) return TakeLastError(sink);
    Error copied = BackupPlainStream(data, writer.get(), request);
    // The data chunk's writer is destroyed before the result is looked at and before any later
    // chunk is created, so only one chunk writer is alive at a time.
    writer.reset();
    if (copied) return copied;
  }

  if (!metadata) return Common::NoError;

  // Directories get no times chunk. An entry whose two times are both zero gets none either.
  if ((attributes & kAttributeDirectory) == 0) {
    uint64_t modified = entry->GetModificationTime();
    uint64_t created = entry->GetCreationTime();
    if (modified != 0 || created != 0) {
      uint8_t times[kTimesBytes];
      BackupFormat::StoreLe64(times, modified);
      BackupFormat::StoreLe64(times + 8, created);
      if (Error error = WriteRecordChunk(sink, CHUNK_TIMES, times, sizeof times)) return error;
    }
  }

  int32_t mode = entry->GetUnixMode();
  // When the mode is -1 and the type is outside the device-to-link range, no entry chunk is
  // written.
  if (NeedsEntryRecord(type, mode)) return WriteEntryChunk(sink, *entry, type, mode);
  return Common::NoError;
}

// Each loop checks for cancellation, gets a buffer of kCopyPieceBytes, reads into it and then
// writes it. When every buffer holds 16384 bytes, a 40000-byte file reads 16384, 16384, 7232 and
// then 0 bytes, and Progress reports 16384, 32768 and 40000.
Common::Error BackupPlainStream(i_file* data, ChunkWriter* writer, const BackupRequestBody& request) {
  BackupCallback* callback = request.Callback;
  uint64_t total = 0;
  for (;;) {
    if (Canceled(callback)) return Common::MakeError(kSource.At(kCanceledBeforeFillSite), Common::FILE_CANCELED);
    std::unique_ptr<raw_data> buffer = GetWholeBuffer(*writer, kCopyPieceBytes);
    if (!buffer) {
      // Nowhere to read into: fail rather than write through a missing buffer.
      Error error = Common::MakeError(kSource.At(kPlainNoBufferSite), Common::FILE_BACKUP_ERROR);
      // The writer's own error, when it set one, is taken out and attached as the cause.
      if (writer->last_error) error.AddCause(TakeLastError(*writer));
      return error;
    }
    uint32_t count = 0;
    data->Read(buffer->Payload(), buffer->size, &count);
    if (data->last_error) return TakeLastError(*data);
    // A zero-byte read marks the end of the data. The empty buffer is not written.
    if (count == 0) return Common::NoError;
    buffer->size = count;
    // Cancellation after a read drops that piece unwritten.
    if (Canceled(callback)) return Common::MakeError(kSource.At(kCanceledBeforeWriteSite), Common::FILE_CANCELED);
    writer->WriteBuffer(buffer);
    if (writer->last_error) return TakeLastError(*writer);
    if (callback != nullptr) {
      total += count;
      // Progress receives the running total, not the size of the piece.
      callback->Progress(total);
    }
  }
}
