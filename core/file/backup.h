// Backup streams of one directory entry: the chunk objects that the sender of "BKUP" or
// "RSTR" supplies, the two request blocks and the chunk records. The common backup writer
// is in backup_writer.h, the common restore processor in restore_processor.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"
#include "core/include/file/posix_control.h"
#include "core/common/little_endian.h"

// A byte buffer whose payload is `size` bytes starting `offset` bytes into `data`, so that
// a chunk writer can keep room for its own framing in front of it. Destroying the buffer
// frees `data`.
class raw_data {
 public:
  raw_data() = default;
  // `data` holds offset + size zeroed bytes. A sum that does not fit in size_t throws
  // std::bad_alloc, as any allocation that cannot be had.
  raw_data(uint32_t payload_size, uint32_t payload_offset);
  raw_data(const raw_data&) = delete;
  raw_data& operator=(const raw_data&) = delete;
  virtual ~raw_data();

  uint8_t* Payload() const { return data + offset; }

  uint8_t* data = nullptr;  // allocated with new[]
  uint32_t size = 0;
  uint32_t offset = 0;
};

// The second interface of a chunk writer: hands out buffers for it.
class ChunkBufferSource {
 public:
  // A new buffer whose payload holds `size` bytes; null when none can be had.
  virtual std::unique_ptr<raw_data> GetBuffer(uint32_t size) = 0;

 protected:
  ~ChunkBufferSource() = default;
};

// One open chunk. Its error is the chunk's outcome; deleting the writer closes the chunk.
class ChunkWriter : public file_object, public ChunkBufferSource {
 public:
  // Appends the buffer's payload. The writer may take the buffer (leaving the holder
  // empty); a buffer left in the holder stays the caller's.
  virtual void WriteBuffer(std::unique_ptr<raw_data>& buffer) = 0;
};

// Receives the chunks of a backup. Its error tells why a chunk could not be opened.
class ChunkSink : public virtual file_object {
 public:
  // A new writer for a chunk of `type`, owned by the caller; null on failure.
  virtual ChunkWriter* CreateChunk(uint32_t type) = 0;
};

// Yields the chunks of a restore, one reader per chunk. A failing source can only end the
// stream: the restore asks it nothing else.
class ChunkSource {
 public:
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  // A reader of the next chunk's payload, owned by the caller, with the chunk's type in
  // *type; null when the stream holds no further chunk.
  virtual i_file* NextChunk(uint8_t* type) = 0;

 protected:
  ~ChunkSource() = default;
};

// Progress, cancellation and the security question of a backup or restore. A null
// callback means no progress reports, never cancelled, and answer 2 to the question.
class BackupCallback {
 public:
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  // Backup: the running total of data bytes written. Restore: the bytes of each piece.
  virtual void Progress(uint64_t bytes) = 0;
  virtual bool IsCanceled() = 0;
  // 0: fail the restore with the refusal; 1: report an assertion and go on; 2: report
  // success and let the entry go; anything else: go on.
  virtual uint32_t HandleSecurityError(Common::Error& error, const char16_t* path) = 0;

 protected:
  ~BackupCallback() = default;
};

// Chunk types, as ChunkSource::NextChunk gives them (a byte) and ChunkSink::CreateChunk
// takes them (a word). 3 and 9 are never written; their content is not read.
inline constexpr uint32_t CHUNK_ATTRIBUTES = 1;  // u32 DOS attribute word
inline constexpr uint32_t CHUNK_STREAMS = 2;     // streams, each a StreamHeader, its name and its body
inline constexpr uint32_t CHUNK_RESERVED3 = 3;
inline constexpr uint32_t CHUNK_DATA = 4;        // the file's bytes, to the end of the chunk
inline constexpr uint32_t CHUNK_TIMES = 5;       // u64 modification, u64 creation (ms since 1970 UTC)
inline constexpr uint32_t CHUNK_ENTRY = 6;       // an entry record
inline constexpr uint32_t CHUNK_XATTR = 7;       // extended attribute records
inline constexpr uint32_t CHUNK_UNIX_FLAGS = 8;  // u32 inode flags word
inline constexpr uint32_t CHUNK_RESERVED9 = 9;
inline constexpr uint32_t CHUNK_FLAGS = 10;      // u32 flags word

inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kNoAttributes = 0xFFFFFFFF;
inline constexpr uint32_t kEntryFieldAbsent = 0xFFFFFFFF;  // uid, gid or mode not known

// The request blocks of the two directory control codes, PosixControl::kBackup and
// kRestore. The directory hands the body, the block from its second word on, to the
// backup and restore functions.
inline constexpr uint32_t kBackupNoData = 0x4;        // no CHUNK_DATA
inline constexpr uint32_t kBackupNoMetadata = 0x8;    // no CHUNK_ATTRIBUTES, CHUNK_TIMES, CHUNK_ENTRY
inline constexpr uint32_t kRestoreIgnoreTimes = 0x2;  // CHUNK_TIMES neither read nor applied

struct BackupRequestBody {
  ChunkSink* Sink;               // must not be null
  BackupCallback* Callback;      // may be null
  uint32_t Flags;
  const file_identifier* Entry;  // within the receiving directory; null: that directory itself
};

struct BackupRequest {
  uint32_t Code;  // PosixControl::kBackup
  BackupRequestBody Body;
};

struct RestoreRequestBody {
  ChunkSource* Source;
  BackupCallback* Callback;  // may be null
  uint32_t Flags;
  const char16_t* Name;  // NUL-terminated, within the receiving directory
};

struct RestoreRequest {
  uint32_t Code;  // PosixControl::kRestore
  RestoreRequestBody Body;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit product lays both blocks out as five words.
static_assert(offsetof(BackupRequest, Body) + offsetof(BackupRequestBody, Entry) == 16);
static_assert(offsetof(RestoreRequest, Body) + offsetof(RestoreRequestBody, Name) == 16);
static_assert(sizeof(BackupRequest) == 20 && sizeof(RestoreRequest) == 20);
#endif

// Little-endian fields of chunk payloads, at any alignment.
namespace BackupFormat {

using Common::LoadLe16;
using Common::LoadLe32;
using Common::LoadLe64;
using Common::StoreLe16;
using Common::StoreLe32;
using Common::StoreLe64;

}  // namespace BackupFormat

// The entry record, payload of CHUNK_ENTRY: size, type, uid, gid, mode (u32 each), then
// for devices (types 1, 2) major and minor (u32 each), for a symbolic link (type 5) the
// target's length n in UTF-16 units (u16) and the target with one zero unit.
namespace EntryRecordLayout {

inline constexpr uint32_t kSizeOffset = 0;
inline constexpr uint32_t kTypeOffset = 4;
inline constexpr uint32_t kUidOffset = 8;
inline constexpr uint32_t kGidOffset = 12;
inline constexpr uint32_t kModeOffset = 16;
inline constexpr uint32_t kMajorOffset = 20;
inline constexpr uint32_t kMinorOffset = 24;
inline constexpr uint32_t kLinkLengthOffset = 20;
inline constexpr uint32_t kLinkTargetOffset = 22;

inline constexpr uint32_t kHeaderBytes = 20;
inline constexpr uint32_t kDeviceBytes = 28;
inline constexpr uint32_t kLinkBaseBytes = 24;  // plus 2 bytes per unit of the target
inline constexpr uint32_t kMaxLinkUnits = 0xFFFF;
// The largest record of any type: a link target of the most units its length field holds.
inline constexpr uint32_t kMaxBytes = kLinkBaseBytes + 2 * kMaxLinkUnits;

}  // namespace EntryRecordLayout

// The record's length for an entry type; n (the link target's units) counts for type 5 only.
uint32_t EntryRecordSize(uint32_t type, uint32_t n);

// A zeroed record of that length with its size and type stored; the caller fills the rest.
std::unique_ptr<uint8_t[]> NewEntryRecord(uint32_t type, uint32_t n);

// The header that starts every stream of a CHUNK_STREAMS chunk, in the layout of the
// Windows backup format; its name (name_size bytes) and its body (size bytes) follow.
#pragma pack(push, 4)
struct StreamHeader {
  uint32_t Id;  // kStreamData, kStreamSparseBlock; others are skipped on restore
  uint32_t Attributes;
  uint64_t Size;
  uint32_t NameSize;
};
#pragma pack(pop)
static_assert(sizeof(StreamHeader) == 20);

inline constexpr uint32_t kStreamHeaderBytes = 20;
inline constexpr uint32_t kStreamData = 1;         // the file's bytes from offset 0
inline constexpr uint32_t kStreamSparseBlock = 9;  // a u64 file offset, then the bytes there

// A new buffer of the writer holding at least `size` payload bytes; null when the writer
// gives none or a smaller one, which would be written past its end.
std::unique_ptr<raw_data> GetWholeBuffer(ChunkWriter& writer, uint32_t size);

// Reads exactly `length` bytes (the exact-length Read); a failure comes back taken from
// the reader.
Common::Error ReadExact(i_file& reader, void* buffer, uint32_t length);
