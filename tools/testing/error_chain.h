// Test support: a look into an error's chain of records (each record's fields, its
// parameters, its text, the chain's length) and the error's display text, for tests
// and for the matchers of tools/testing/error_matchers.h. Every function takes a
// Common::Error (its head record) or a record pointer (null: no record).
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/common/error_display.h"
#include "core/common/text.h"

namespace Testing {

inline const Common::ErrorRecord* RecordOf(const Common::Error& error) { return error.GetHead(); }
inline const Common::ErrorRecord* RecordOf(const Common::ErrorRecord* record) { return record; }

// The record `depth` causes below `record` (0 is the record itself), or null.
inline const Common::ErrorRecord* CauseRecord(const Common::ErrorRecord* record, int depth) {
  for (; record != nullptr && depth > 0; --depth) record = record->Cause;
  return record;
}

// One record of an error chain as a test compares it; zeros, "" and a null Record when
// the chain is shorter.
struct RecordView {
  uint32_t Code = 0;
  uint32_t Line = 0;
  std::string Function;
  std::string File;
  uint32_t IdLow = 0;
  uint32_t IdHigh = 0;
  const Common::ErrorRecord* Record = nullptr;
};

// The record `depth` causes below the head (0 is the head).
inline RecordView RecordAt(const Common::Error& error, int depth) {
  RecordView view;
  const Common::ErrorRecord* record = CauseRecord(error.GetHead(), depth);
  if (record == nullptr) return view;
  view.Code = record->Code;
  view.Line = record->Line;
  view.Function = record->Function != nullptr ? record->Function : "";
  view.File = record->File != nullptr ? record->File : "";
  view.IdLow = record->IdLow;
  view.IdHigh = record->IdHigh;
  view.Record = record;
  return view;
}

// The number of records in the chain, the head included (0 for the empty error). A
// chain that loops back on itself counts kChainLengthLimit, so that the test ends.
inline constexpr int kChainLengthLimit = 1000;
inline int ChainLength(const Common::ErrorRecord* record) {
  int length = 0;
  for (; record != nullptr && length < kChainLengthLimit; record = record->Cause) ++length;
  return length;
}
inline int ChainLength(const Common::Error& error) { return ChainLength(error.GetHead()); }

// A parameter of a record: "<null>" when the record has none of that name, "<no record>"
// without a record, so that a test tells an absent parameter from an empty one.
inline std::string AsciiParam(const Common::ErrorRecord* record, const char* name) {
  if (record == nullptr) return "<no record>";
  const char* value = record->Kind->GetAsciiParam(record, name);
  return value == nullptr ? "<null>" : value;
}
inline std::string AsciiParam(const Common::Error& error, const char* name) {
  return AsciiParam(error.GetHead(), name);
}
inline Common::WString WideParam(const Common::ErrorRecord* record, const char* name) {
  if (record == nullptr) return u"<no record>";
  const char16_t* value = record->Kind->GetWideParam(record, name);
  return value == nullptr ? u"<null>" : value;
}
inline Common::WString WideParam(const Common::Error& error, const char* name) {
  return WideParam(error.GetHead(), name);
}
inline uint64_t NumberParam(const Common::ErrorRecord* record, const char* name) {
  return record == nullptr ? 0 : record->Kind->GetNumberParam(record, name);
}

// The record's list of parameter names ("" without a record).
inline std::string ParamNames(const Common::ErrorRecord* record) {
  if (record == nullptr) return "";
  const char* names = record->Kind->GetParamNames(record);
  return names == nullptr ? "<null>" : names;
}
inline std::string ParamNames(const Common::Error& error) { return ParamNames(error.GetHead()); }

// The errno an errno record carries (its "code" parameter); -1 without a record.
inline int ErrnoOf(const Common::ErrorRecord* record) {
  return record == nullptr ? -1 : static_cast<int>(record->Kind->GetNumberParam(record, "code"));
}

// The errno of the first errno record in the chain, 0 when there is none.
inline int ChainErrno(const Common::Error& error) {
  for (int depth = 0; depth < ChainLength(error); ++depth) {
    RecordView record = RecordAt(error, depth);
    if (record.Code == Common::POSIX_ERROR) return ErrnoOf(record.Record);
  }
  return 0;
}

// The record's own text, without the chain's other lines ("" without a record).
inline Common::WString RecordText(const Common::ErrorRecord* record) {
  Common::WString text;
  if (record != nullptr) record->Kind->GetText(text, record);
  return text;
}
inline std::string RecordTextUtf8(const Common::ErrorRecord* record) {
  return Common::ToUtf8(RecordText(record).c_str());
}

// The error's display text, as a user reads it: what a failure message should show.
inline std::string DisplayText(const Common::Error& error) {
  return Common::ToUtf8(Common::FormatError(error).c_str());
}

}  // namespace Testing
