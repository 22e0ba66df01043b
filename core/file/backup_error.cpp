// The error record kind of a failed backup, with its "path" and "name" parameters.
#include "core/file/backup_error.h"

#include <cstddef>
#include <cstring>

namespace {

using Common::ErrorRecord;
using Common::TextErrorRecord;

struct BackupFields {
  uintptr_t Path;
  uintptr_t Name;
};

constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// AllocateTextRecord, given no text, puts the kind data here; the two fields come first in
// it, so every record of the kind finds them at this one offset.
constexpr size_t kBackupFieldsOffset = AlignUp(sizeof(TextErrorRecord), alignof(std::max_align_t));

// Bytes a text takes inside the record: none when absent or a catalog text.
size_t CopiedBytes(const char16_t* text) {
  if (text == nullptr || Common::IsCatalogText(text)) return 0;
  return Common::TextBytes(text);
}

const BackupFields* FieldsOf(const ErrorRecord* record) {
  return reinterpret_cast<const BackupFields*>(reinterpret_cast<const uint8_t*>(record) + kBackupFieldsOffset);
}

const char16_t* FieldValue(const ErrorRecord* record, uintptr_t field) {
  if (field == 0) return nullptr;
  if (field < record->Size) return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(record) + field);
  return reinterpret_cast<const char16_t*>(field);
}

// Stores one text at `position` (or refers to it) and returns the field value.
uintptr_t PlaceText(uint8_t* block, size_t& position, const char16_t* text) {
  if (text == nullptr) return 0;
  if (Common::IsCatalogText(text)) return reinterpret_cast<uintptr_t>(text);
  size_t bytes = Common::TextBytes(text);
  std::memcpy(block + position, text, bytes);
  uintptr_t field = position;
  position += bytes;
  return field;
}

}  // namespace

ErrorRecord* AllocateBackupRecord(const Common::SourceLocation& location, uint32_t code, const char16_t* text,
                                  const char16_t* path, const char16_t* name) {
  size_t dataBytes = sizeof(BackupFields) + CopiedBytes(text) + CopiedBytes(path) + CopiedBytes(name);
  size_t dataOffset = 0;
  ErrorRecord* record = Common::AllocateTextRecord(location, code, &BackupErrorKind, nullptr, dataBytes, &dataOffset);
  if (record == nullptr) return nullptr;
  if (dataOffset != kBackupFieldsOffset) {
    // The kind could not find its fields: refuse the record rather than misread it.
    Common::FreeRecord(record);
    return nullptr;
  }
  auto* block = reinterpret_cast<uint8_t*>(record);
  size_t position = dataOffset + sizeof(BackupFields);
  reinterpret_cast<TextErrorRecord*>(record)->Text = PlaceText(block, position, text);
  auto* fields = reinterpret_cast<BackupFields*>(block + dataOffset);
  fields->Path = PlaceText(block, position, path);
  fields->Name = PlaceText(block, position, name);
  return record;
}

// ---- The backup error kind ---------------------------------------------------------------

const Common::ErrorKind BackupErrorKind = {Common::FreeRecord,   Common::CloneRecord, Common::GetRecordText,
                                           GetBackupNumberParam, GetBackupAsciiParam, GetBackupWideParam,
                                           GetBackupParamNames};

uint64_t GetBackupNumberParam(const ErrorRecord* record, const char* name) {
  return Common::NoNumberParam(record, name);
}

const char* GetBackupAsciiParam(const ErrorRecord* record, const char* name) {
  return Common::GetModuleParam(record, name);
}

const char16_t* GetBackupWideParam(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "path") == 0) return FieldValue(record, FieldsOf(record)->Path);
  if (std::strcmp(name, "name") == 0) return FieldValue(record, FieldsOf(record)->Name);
  return nullptr;
}

const char* GetBackupParamNames(const ErrorRecord*) { return "path,name,$module"; }

