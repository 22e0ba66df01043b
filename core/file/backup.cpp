// The chunk stream's buffers and entry records, shared by the backup writer and the
// restore processor.
#include "core/file/backup.h"

#include <algorithm>
#include <limits>
#include <new>

#include "core/file/utils.h"

namespace {

using EntryTypes::kTypeBlockDevice;
using EntryTypes::kTypeCharDevice;
using EntryTypes::kTypeSymLink;

}  // namespace

// ---- raw_data, buffers and entry records ----------------------------------------------------------

namespace {

// offset + size zeroed bytes. On the 32-bit product the sum can wrap: a buffer that small
// would be written past its end, so a sum that does not fit fails as an allocation.
uint8_t* AllocatePayload(uint32_t size, uint32_t offset) {
  if (size > std::numeric_limits<size_t>::max() - offset) throw std::bad_alloc();
  return new uint8_t[static_cast<size_t>(offset) + size]();
}

}  // namespace

raw_data::raw_data(uint32_t payload_size, uint32_t payload_offset)
    : data(AllocatePayload(payload_size, payload_offset)), size(payload_size), offset(payload_offset) {}

raw_data::~raw_data() { delete[] data; }

std::unique_ptr<raw_data> GetWholeBuffer(ChunkWriter& writer, uint32_t size) {
  std::unique_ptr<raw_data> buffer = writer.GetBuffer(size);
  if (buffer && (buffer->data == nullptr || buffer->size < size)) buffer.reset();
  return buffer;
}

Common::Error ReadExact(i_file& reader, void* buffer, uint32_t length) {
  ::Read(reader, buffer, length);
  if (reader.last_error) return TakeLastError(reader);
  return Common::NoError;
}

uint32_t EntryRecordSize(uint32_t type, uint32_t n) {
  namespace L = EntryRecordLayout;
  if (type == kTypeCharDevice || type == kTypeBlockDevice) return L::kDeviceBytes;
  if (type == kTypeSymLink) return L::kLinkBaseBytes + 2 * std::min(n, L::kMaxLinkUnits);
  return L::kHeaderBytes;
}

std::unique_ptr<uint8_t[]> NewEntryRecord(uint32_t type, uint32_t n) {
  uint32_t size = EntryRecordSize(type, n);
  std::unique_ptr<uint8_t[]> record(new uint8_t[size]());
  BackupFormat::StoreLe32(record.get() + EntryRecordLayout::kSizeOffset, size);
  BackupFormat::StoreLe32(record.get() + EntryRecordLayout::kTypeOffset, type);
  return record;
}
