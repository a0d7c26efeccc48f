/*
 * Finds a build's package metadata and linker build id by walking the bytes of an ELF file.
 * ReadBuildIdentity reads the whole file into memory and turns a refusal into a Failure.
 * ParseBuildIdentity picks the field layout and byte order from the first bytes, then goes through
 * the program headers and gives the note segments to ParseNotes, which fills the identity. Offsets
 * and sizes come from the file itself, so they are compared with the bytes present before they are
 * followed.
 */
#include "tools/build_identity.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "tools/ctl_args.h"

namespace kp36ctl {
namespace {

// ELF constants (System V ABI, "Object Files" and "Program Loading").
constexpr std::uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr int kClassOffset = 4;            // e_ident[EI_CLASS]: 1 = 32 bit, 2 = 64 bit
constexpr int kDataOffset = 5;             // e_ident[EI_DATA]: 1 = little-endian, 2 = big-endian
constexpr std::uint32_t kProgramNote = 4;  // PT_NOTE
constexpr std::uint32_t kGnuBuildId = 3;   // NT_GNU_BUILD_ID, owner "GNU"
constexpr std::uint32_t kPackagingMetadata = 0xcafe1a7e;  // owner "FDO"
// Three 4-byte fields, in 32-bit and 64-bit files alike.
constexpr std::size_t kNoteHeaderBytes = 12;              // namesz, descsz, type

// Where the fields sit in the ELF header and a program header of each class.
struct ElfLayout {
  // p_word_bytes is the width of the three program header fields listed with it. The entry size
  // and count are 2 bytes and the segment type 4 bytes in both classes, so their widths are not
  // kept here.
  std::size_t header_bytes;
  std::size_t phoff_offset, phoff_bytes;
  std::size_t phentsize_offset, phnum_offset;
  std::size_t p_offset_offset, p_filesz_offset, p_align_offset, p_word_bytes;
};
constexpr ElfLayout kElf32 = {52, 28, 4, 42, 44, 4, 16, 28, 4};
constexpr ElfLayout kElf64 = {64, 32, 8, 54, 56, 8, 32, 48, 8};

// Reads numbers and text at given offsets in one byte order. It holds a reference, so the bytes
// must outlive it, and only Fits checks bounds: the other methods rely on the caller having asked
// first.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, bool big_endian)
      : bytes_(bytes), big_endian_(big_endian) {}

  bool Fits(std::uint64_t offset, std::uint64_t size) const {
    // Subtracts instead of adding, because offset + size could wrap around. With 100 bytes, offset
    // 90 and the largest 64-bit size, the sum would wrap to 89 and seem to fit, whereas size <= 10
    // is false. The first comparison keeps the subtraction itself from wrapping.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // An unsigned number of `size` bytes at `offset`; the caller checked Fits.
  std::uint64_t Number(std::uint64_t offset, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Takes the most significant byte first: the bytes 12 34 (hex) are read in that order for
      // 0x1234 in big-endian, and from the end for 0x3412 in little-endian.
      const std::size_t at = static_cast<std::size_t>(offset) + (big_endian_ ? i : size - 1 - i);
      value = (value << 8) | bytes_[at];
    }
    return value;
  }
  std::string Text(std::uint64_t offset, std::uint64_t size) const {
    const auto* begin = reinterpret_cast<const char*>(bytes_.data()) + offset;
    std::string text(begin, static_cast<std::size_t>(size));
    // Cuts at the first NUL, since a note's name size counts its terminator: the four bytes of
    // "GNU" and its NUL become "GNU". Text without a NUL is kept whole.
    return text.substr(0, text.find('\0'));
  }
  std::string Hex(std::uint64_t offset, std::uint64_t size) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::uint8_t byte = bytes_[static_cast<std::size_t>(offset + i)];
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0xf];
    }
    return hex;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  bool big_endian_;
};

// The alignment must not be zero. With 8, 17 becomes 24 and 16 stays 16.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void TakePackageNote(const std::string& text, BuildIdentity& identity) {
  Json::Value metadata;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string ignored;
  if (!reader->parse(text.data(), text.data() + text.size(), &metadata, &ignored) ||
      !metadata.isObject()) {
    return;  // another tool's note of the same type; not ours to judge
  }
  const auto field = [&](const char* key) {
    // A missing key reads as a JSON null, so it gives an empty string, as does a value of another
    // type; asString is called only on real strings.
    return metadata[key].isString() ? metadata[key].asString() : std::string();
  };
  identity.has_package_note = true;
  identity.name = field("name");
  identity.version = field("version");
  identity.revision = field("revision");
  identity.architecture = field("architecture");
}

// The notes of one PT_NOTE segment. Notes in a segment aligned to 8 are
// padded to 8 (the GNU property note of 64-bit files), all others to 4.
bool ParseNotes(const Reader& file, std::uint64_t offset, std::uint64_t size,
                std::uint64_t alignment, BuildIdentity& identity, std::string& error) {
  if (!file.Fits(offset, size)) {
    error = "a note segment runs past the end of the file";
    return false;
  }
  // Offsets from the segment's start, which is aligned: the description and
  // the next note start at the next multiple of the alignment.
  const std::uint64_t pad = alignment == 8 ? 8 : 4;
  std::uint64_t at = 0;
  // Fewer than 12 bytes left cannot hold another header and are passed over as padding.
  while (size - at >= kNoteHeaderBytes) {
    const std::uint64_t name_size = file.Number(offset + at, 4);
    const std::uint64_t desc_size = file.Number(offset + at + 4, 4);
    const std::uint64_t type = file.Number(offset + at + 8, 4);
    const std::uint64_t name_at = at + kNoteHeaderBytes;
    // For a build id with name size 4 and description size 20, the name is at 12, the description
    // at 16 and the next note at 36.
    const std::uint64_t desc_at = RoundUp(name_at + name_size, pad);
    // The description starts at or after the end of the name, so this check covers the name as
    // well and must come before either is read. Testing desc_at first keeps size - desc_at from
    // wrapping.
    if (desc_at > size || desc_size > size - desc_at) {
      error = "a note runs past the end of its segment";
      return false;
    }
    const std::string owner = file.Text(offset + name_at, name_size);
    if (owner == "GNU" && type == kGnuBuildId) {
      identity.build_id = file.Hex(offset + desc_at, desc_size);
    }
    if (owner == "FDO" && type == kPackagingMetadata) {
      TakePackageNote(file.Text(offset + desc_at, desc_size), identity);
    }
    at = RoundUp(desc_at + desc_size, pad);
    // Rounding up can carry the position past the end when the last note is not padded: a note
    // ending at 34 in a segment of 34 gives 36. Without this break, size - at would wrap to a huge
    // number and the loop would read on.
    if (at >= size) break;
  }
  return true;
}

}  // namespace

bool ParseBuildIdentity(const std::vector<std::uint8_t>& bytes, BuildIdentity& identity,
                        std::string& error) {
  // Clears what an earlier call left. After a false return the identity may hold notes found
  // before the error, so use it only on true.
  identity = BuildIdentity();
  // The 32-bit header is the shorter of the two, so its 52 bytes are enough to read the class and
  // byte order; the full 64 bytes of the other class are checked once the class is known.
  if (bytes.size() < kElf32.header_bytes || std::memcmp(bytes.data(), kElfMagic, 4) != 0) {
    error = "not an ELF file";
    return false;
  }
  const std::uint8_t elf_class = bytes[kClassOffset];
  const std::uint8_t data = bytes[kDataOffset];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) {
    error = "an ELF file of unknown class or byte order";
    return false;
  }
  const ElfLayout& layout = elf_class == 1 ? kElf32 : kElf64;
  const Reader file(bytes, data == 2);
  if (!file.Fits(0, layout.header_bytes)) {
    error = "the ELF header is cut short";
    return false;
  }
  const std::uint64_t phoff = file.Number(layout.phoff_offset, layout.phoff_bytes);
  const std::uint64_t phentsize = file.Number(layout.phentsize_offset, 2);
  const std::uint64_t phnum = file.Number(layout.phnum_offset, 2);
  const std::size_t word = layout.p_word_bytes;
  // The order matters: the minimum entry size rules out division by zero, and phoff is compared
  // before it is subtracted. Dividing avoids a product that could overflow. In a 1000-byte 64-bit
  // file with phoff 64 and entries of 56 bytes, 936 / 56 allows 16 headers. With no headers, phoff
  // is not looked at.
  if (phnum > 0 && (phentsize < layout.p_align_offset + word || phoff > bytes.size() ||
                    phnum > (bytes.size() - phoff) / phentsize)) {
    error = "the program headers run past the end of the file";
    return false;
  }
  for (std::uint64_t i = 0; i < phnum; ++i) {
    // Steps by the entry size the file states, which may be larger than the fields read here.
    const std::uint64_t header = phoff + i * phentsize;
    if (file.Number(header, 4) != kProgramNote) continue;
    if (!ParseNotes(file, file.Number(header + layout.p_offset_offset, word),
                    file.Number(header + layout.p_filesz_offset, word),
                    file.Number(header + layout.p_align_offset, word), identity, error)) {
      return false;
    }
  }
  return true;
}

BuildIdentity ReadBuildIdentity(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw Failure(path + ": " + std::strerror(errno));
  // Checked before opening, so that a directory or a pipe is refused by name and not read from.
  if (!S_ISREG(info.st_mode)) throw Failure(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot be read");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  BuildIdentity identity;
  std::string error;
  if (!ParseBuildIdentity(bytes, identity, error)) throw Failure(path + ": " + error);
  return identity;
}

}  // namespace kp36ctl
