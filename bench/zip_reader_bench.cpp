// The ZIP reader over a real file, the way a user of the directory interface walks it:
// the archive opened, every entry found by the iterator, opened (by the iterator or by its
// identifier) and read to its end in 64 KiB pieces. bench/compare_zip_reader runs it
// built from two commits beside Python's zipfile on the same archives.
//
//   ormivane_zip_reader_bench walk ARCHIVE [ROUNDS] [--by-identifier]
//       one line per round: "seconds S entries N bytes B cpu C" (C: the process's CPU
//       seconds, which other programs on the machine disturb less than S)
//   ormivane_zip_reader_bench dump ARCHIVE
//       one line per entry, in directory order: "NAME-HEX SIZE DELIVERED CRC32 CODE" (CODE is
//       the entry's error code in hexadecimal, 0 when it was read whole), or one line
//       "refused CODE" for an archive that does not open
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/text.h"
#include "core/file/unix/posixsp.h"
#include "core/file/zipfile.h"

namespace {

constexpr uint32_t kPieceBytes = 65536;

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::unique_ptr<si_dir> OpenArchive(const char* path, uint32_t& code) {
  std::unique_ptr<rio_dir> current(OpenCurrentDir());
  Common::WString name = Common::ToUtf16(path);
  ri_file* file = current->OpenI(name.c_str(), true);
  if (file == nullptr) {
    code = current->last_error.GetCode();
    return nullptr;
  }
  auto* archive = new zip_file_impl(file);
  code = archive->last_error.GetCode();
  if (code != 0) {
    delete archive;
    return nullptr;
  }
  return std::unique_ptr<si_dir>(archive);
}

struct Outcome {
  uint64_t Delivered = 0;
  uint32_t Crc = 0;
  uint32_t Code = 0;
};

Outcome ReadWhole(si_file* file, std::vector<uint8_t>& buffer, bool checksum) {
  Outcome out;
  if (file == nullptr) {
    out.Code = 0xFFFFFFFF;
    return out;
  }
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    uint32_t done = 0;
    file->Read(buffer.data(), kPieceBytes, &done);
    if (done == 0) break;
    out.Delivered += done;
    if (checksum) crc = crc32(crc, buffer.data(), done);
  }
  out.Crc = static_cast<uint32_t>(crc);
  out.Code = file->last_error.GetCode();
  return out;
}

int Dump(const char* path) {
  uint32_t code = 0;
  std::unique_ptr<si_dir> archive = OpenArchive(path, code);
  if (!archive) {
    std::printf("refused %" PRIx32 "\n", code);
    return 0;
  }
  std::vector<uint8_t> buffer(kPieceBytes);
  std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
  for (; it && !it->last_error; it->Next()) {
    std::string hex;
    for (const char16_t* unit = it->GetName(); *unit != 0; ++unit) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(*unit & 0xFF));
      hex += byte;
    }
    std::unique_ptr<si_file> file(archive->OpenI(it.get(), true));
    Outcome read = ReadWhole(file.get(), buffer, true);
    std::printf("%s %" PRIu64 " %" PRIu64 " %08" PRIx32 " %" PRIx32 "\n", hex.empty() ? "-" : hex.c_str(),
                it->GetSize(), read.Delivered, read.Crc, read.Code);
  }
  return 0;
}

int Walk(const char* path, int rounds, bool byIdentifier) {
  std::vector<uint8_t> buffer(kPieceBytes);
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    double cpuStart = CpuSeconds();
    uint32_t code = 0;
    std::unique_ptr<si_dir> archive = OpenArchive(path, code);
    if (!archive) {
      std::fprintf(stderr, "%s: the archive does not open (0x%" PRIx32 ")\n", path, code);
      return 1;
    }
    uint64_t entries = 0, bytes = 0;
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
    for (; it && !it->last_error; it->Next()) {
      std::unique_ptr<si_file> file;
      if (byIdentifier) {
        std::unique_ptr<file_identifier> id(it->GetIdentifier());
        file.reset(archive->OpenI(id.get(), true));
      } else {
        file.reset(archive->OpenI(it.get(), true));
      }
      Outcome read = ReadWhole(file.get(), buffer, false);
      if (read.Code != 0) {
        std::fprintf(stderr, "%s: entry %" PRIu64 " failed (0x%" PRIx32 ")\n", path, entries, read.Code);
        return 1;
      }
      ++entries;
      bytes += read.Delivered;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.6f entries %" PRIu64 " bytes %" PRIu64 " cpu %.6f\n", seconds, entries, bytes,
                CpuSeconds() - cpuStart);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "walk") == 0) {
    int rounds = 1;
    bool byIdentifier = false;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--by-identifier") == 0)
        byIdentifier = true;
      else
        rounds = std::atoi(argv[i]);
    }
    return Walk(argv[2], rounds < 1 ? 1 : rounds, byIdentifier);
  }
  std::fprintf(stderr, "usage: %s walk ARCHIVE [ROUNDS] [--by-identifier] | dump ARCHIVE\n", argv[0]);
  return 2;
}
