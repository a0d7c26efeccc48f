// The build identity reader: on the built plug-in itself, on ELF files of
// every class, byte order and note alignment built here byte by byte, and
// on damaged files, which it must refuse without reading past their end.
#include "tools/build_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ctl_args.h"

namespace {

using kp36ctl::BuildIdentity;
using kp36ctl::ParseBuildIdentity;
using Bytes = std::vector<std::uint8_t>;

// Gives an empty vector when the file cannot be opened, with no error of its own; the caller
// notices because the parser refuses empty input.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- ELF files made here -------------------------------------------------------------

struct Note {
  // Without its closing zero; AppendNote adds that and counts it in the name size.
  std::string owner;
  std::uint32_t type;
  // Taken as it is, so a text that should end in a zero byte must bring it along, as TextBytes
  // does.
  Bytes text;
};

Bytes TextBytes(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

struct Shape {
  // 64 or 32; the builder treats anything but 64 as 32.
  int bits;
  bool big_endian;
  int note_alignment;
};

// Gives names such as elf32be_align4. They become part of the test names, so they may hold only
// letters, digits and underscores and must differ from shape to shape.
std::string Describe(const Shape& shape) {
  return "elf" + std::to_string(shape.bits) + (shape.big_endian ? "be" : "le") + "_align" +
         std::to_string(shape.note_alignment);
}
std::string ShapeName(const ::testing::TestParamInfo<Shape>& info) { return Describe(info.param); }
// GoogleTest finds this function by the type of its argument and uses it to print the parameter in
// a failure report.
void PrintTo(const Shape& shape, std::ostream* out) { *out << Describe(shape); }

// `value` as `size` bytes at `offset` in the file's byte order.
void Put(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t size, bool big_endian) {
  // i counts the bytes of the value from the lowest one. For 0x0102 in two bytes, i = 0 takes 0x02
  // and puts it at the offset itself in little endian, one byte further in big endian. The bytes
  // must already exist, as nothing is enlarged here.
  for (std::size_t i = 0; i < size; ++i) {
    bytes[offset + (big_endian ? size - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Writes the smallest file the reader can work with: headers, then one segment of notes. The
// headers are filled in last because they need the segment's size, which depends on the padding of
// the notes.
class ElfBuilder {
 public:
  explicit ElfBuilder(const Shape& shape) : shape_(shape) {}

  // An ELF header, one PT_NOTE program header and its segment with `notes`,
  // laid out as the System V ABI says for the shape.
  Bytes Build(const std::vector<Note>& notes) {
    const bool wide = shape_.bits == 64;
    const std::size_t header = wide ? 64 : 52;
    const std::size_t program_header = wide ? 56 : 32;
    // Rounded up to a multiple of 8: 64 + 56 = 120 stays 120, and 52 + 32 = 84 becomes 88. The
    // segment thus starts aligned for both note alignments in use.
    segment_offset_ = (header + program_header + 7) / 8 * 8;
    // Throws away the result of an earlier Build and makes room for the headers, which Put can
    // then overwrite in place. Fields that are not set stay 0.
    bytes_.assign(segment_offset_, 0);
    const std::uint8_t ident[] = {0x7f,
                                  'E',
                                  'L',
                                  'F',
                                  static_cast<std::uint8_t>(wide ? 2 : 1),
                                  static_cast<std::uint8_t>(shape_.big_endian ? 2 : 1),
                                  1};
    std::copy(std::begin(ident), std::end(ident), bytes_.begin());
    // Has to come before the segment size is taken, since each note lengthens the file.
    for (const Note& note : notes) AppendNote(note);
    const std::size_t segment_size = bytes_.size() - segment_offset_;
    const std::size_t word = wide ? 8 : 4;
    Put(wide ? 32 : 28, header, word);                            // e_phoff
    Put(wide ? 54 : 42, program_header, 2);                       // e_phentsize
    Put(wide ? 56 : 44, 1, 2);                                    // e_phnum
    Put(header, 4, 4);                                            // p_type = PT_NOTE
    Put(header + (wide ? 8 : 4), segment_offset_, word);          // p_offset
    Put(header + (wide ? 32 : 16), segment_size, word);           // p_filesz
    Put(header + (wide ? 48 : 28), shape_.note_alignment, word);  // p_align
    return bytes_;
  }

  // Holds a useful value only after Build; before that it is 0.
  std::size_t segment_offset() const { return segment_offset_; }

 private:
  void Put(std::size_t offset, std::uint64_t value, std::size_t size) {
    ::Put(bytes_, offset, value, size, shape_.big_endian);
  }
  void Pad() {
    while ((bytes_.size() - segment_offset_) % shape_.note_alignment != 0) bytes_.push_back(0);
  }
  // Three 4-byte numbers, the owner with its zero, the text, and padding after each of the two.
  // The sizes written leave the padding out, so a reader has to work it out. With owner "Other"
  // the name size is 6 and the text would begin at 18; it is moved to 20 for alignment 4 and to 24
  // for alignment 8.
  void AppendNote(const Note& note) {
    const std::size_t at = bytes_.size();
    // Adds the 12 bytes of the note header first, because Put writes only into bytes that exist.
    bytes_.resize(at + 12);
    Put(at, note.owner.size() + 1, 4);
    Put(at + 4, note.text.size(), 4);
    Put(at + 8, note.type, 4);
    bytes_.insert(bytes_.end(), note.owner.begin(), note.owner.end());
    bytes_.push_back(0);
    Pad();
    bytes_.insert(bytes_.end(), note.text.begin(), note.text.end());
    Pad();
  }

  Shape shape_;
  Bytes bytes_;
  std::size_t segment_offset_ = 0;
};

const Note kPropertyNote = {"GNU", 5, Bytes(16, 0x11)};  // GNU properties come first
const Note kOddOwnerNote = {"Other", 1, {1, 2, 3}};      // owner and text need padding
// Owner "GNU" with type 3 marks a build ID. The last byte, 0x01, shows whether the hex text keeps
// its leading zero.
const Note kBuildIdNote = {"GNU", 3, {0xde, 0xad, 0xbe, 0xef, 0x01}};
const Note kPackageNote = {
    "FDO", 0xcafe1a7e,
    TextBytes(R"({"type":"deb","name":"kp36hw7260-plugin","version":"2.3.4",)"
              R"("architecture":"armhf","revision":"0123abcd-dirty"})")};

class MadeElfTest : public ::testing::TestWithParam<Shape> {};

// The two notes that count come last, so they are found only if the reader steps over the earlier
// ones with the right padding. A wrong step at the odd-sized note would land it in the middle of
// another.
TEST_P(MadeElfTest, ReadsTheBuildIdAndThePackageNoteAmongOtherNotes) {
  ElfBuilder builder(GetParam());
  const Bytes file = builder.Build({kPropertyNote, kOddOwnerNote, kBuildIdNote, kPackageNote});
  BuildIdentity identity;
  std::string error;
  ASSERT_TRUE(ParseBuildIdentity(file, identity, error)) << error;
  EXPECT_TRUE(identity.has_package_note);
  EXPECT_EQ(identity.name, "kp36hw7260-plugin");
  EXPECT_EQ(identity.version, "2.3.4");
  EXPECT_EQ(identity.revision, "0123abcd-dirty");
  EXPECT_EQ(identity.architecture, "armhf");
  EXPECT_EQ(identity.build_id, "deadbeef01");
}

TEST_P(MadeElfTest, AFileWithoutTheNotesIsNoError) {
  ElfBuilder builder(GetParam());
  BuildIdentity identity;
  std::string error;
  ASSERT_TRUE(ParseBuildIdentity(builder.Build({kPropertyNote}), identity, error)) << error;
  EXPECT_FALSE(identity.has_package_note);
  EXPECT_EQ(identity.build_id, "");
}

// The JSON breaks off after the key. The bad note comes first, so the test also shows that the
// reader goes on to the build ID behind it.
TEST_P(MadeElfTest, APackageNoteThatIsNotJsonIsNotTaken) {
  ElfBuilder builder(GetParam());
  const Note garbled = {"FDO", 0xcafe1a7e, TextBytes("{\"name\": ")};
  BuildIdentity identity;
  std::string error;
  ASSERT_TRUE(ParseBuildIdentity(builder.Build({garbled, kBuildIdNote}), identity, error));
  EXPECT_FALSE(identity.has_package_note);
  EXPECT_EQ(identity.build_id, "deadbeef01");
}

// Sizes and offsets that point past the end of the file or of the segment.
TEST_P(MadeElfTest, RefusesHeadersAndNotesThatRunPastTheirEnd) {
  // The same sizes as in ElfBuilder::Build; the offsets below rest on them, so the two must change
  // together.
  const bool wide = GetParam().bits == 64;
  const std::size_t header = wide ? 64 : 52;
  const std::size_t word = wide ? 8 : 4;
  struct Damage {
    const char* what;
    std::size_t offset;
    bool in_note;  // `offset` counts from the note segment
    std::uint64_t value;
    std::size_t size;
  };
  // Values such as 0xfffffff0 also test the arithmetic: in 32 bits, adding 32 to it wraps round to
  // 0x10 and would look like a place inside the file. The last case is the tightest: the 5 bytes
  // of the build ID are padded to 8 and end the segment, so a size of 9 reaches one byte past it.
  const Damage damages[] = {
      {"e_phoff past the end", wide ? 32u : 28u, false, 0xfffffff0u, word},
      {"e_phnum too large", wide ? 56u : 44u, false, 0xffff, 2},
      {"e_phentsize zero", wide ? 54u : 42u, false, 0, 2},
      {"p_offset past the end", header + (wide ? 8 : 4), false, 0xfffffff0u, word},
      {"p_filesz past the end", header + (wide ? 32 : 16), false, 0x10000, word},
      {"namesz past the segment", 0, true, 0xffffffffu, 4},
      {"descsz past the segment", 4, true, 0xffffffffu, 4},
      {"descsz one past the segment", 4, true, 8 + 1, 4},
  };
  for (const Damage& damage : damages) {
    // A new file for each damage, so that a refusal can only come from the one field changed.
    ElfBuilder builder(GetParam());
    Bytes file = builder.Build({kBuildIdNote});
    // The segment offset is known only once Build has run, so this must stay below it.
    Put(file, damage.offset + (damage.in_note ? builder.segment_offset() : 0), damage.value,
        damage.size, GetParam().big_endian);
    BuildIdentity identity;
    std::string error;
    EXPECT_FALSE(ParseBuildIdentity(file, identity, error)) << damage.what;
    EXPECT_NE(error, "") << damage.what;
  }
}

// Covers both classes and both byte orders, with alignment 8 for the 64-bit shapes alone.
INSTANTIATE_TEST_SUITE_P(AllShapes, MadeElfTest,
                         ::testing::Values(Shape{32, false, 4}, Shape{32, true, 4},
                                           Shape{64, false, 4}, Shape{64, false, 8},
                                           Shape{64, true, 8}),
                         ShapeName);

TEST(BuildIdentityTest, RefusesWhatIsNoElfFile) {
  const Bytes cases[] = {{},
                         TextBytes("#!/bin/sh\necho not a plug-in\n"),
                         Bytes{0x7f, 'E', 'L', 'F', 3, 1, 1},
                         Bytes{0x7f, 'E', 'L', 'F', 1, 3, 1},
                         Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1}};  // the last one cut short
  for (const Bytes& bytes : cases) {
    Bytes file = bytes;
    // Fills up with zeros to 56 bytes, enough for the 52 of a 32-bit header but not for the 64 of
    // a 64-bit one. The false class and byte order are thus not refused merely for a short 32-bit
    // header, while the last case is still cut short. The empty file stays empty.
    if (file.size() > 4) file.resize(std::max<std::size_t>(file.size(), 56), 0);
    BuildIdentity identity;
    std::string error;
    EXPECT_FALSE(ParseBuildIdentity(file, identity, error)) << file.size() << " bytes";
    EXPECT_NE(error, "");
  }
}

// The plug-in as built: the identity its build recorded.
TEST(BuildIdentityTest, TheBuiltPluginCarriesThisBuildsIdentity) {
  // The expected values are macros set by the build, so the test and the plug-in must come from
  // the same build.
  const BuildIdentity identity = kp36ctl::ReadBuildIdentity(KP36_PLUGIN_PATH);
  EXPECT_TRUE(identity.has_package_note);
  EXPECT_EQ(identity.name, "kp36hw7260-plugin");
  EXPECT_EQ(identity.version, KP36_EXPECTED_VERSION);
  EXPECT_EQ(identity.revision, KP36_EXPECTED_REVISION);
  EXPECT_EQ(identity.architecture, KP36_EXPECTED_ARCH);
  EXPECT_EQ(identity.build_id.size(), 40u) << identity.build_id;  // SHA-1
}

// Every prefix of the plug-in's first pages: refused with a reason, or read
// whole once the note segment is complete; never read past the end.
TEST(BuildIdentityTest, EveryCutOfThePluginIsRefusedOrReadWhole) {
  // The whole file is parsed first and gives the identity that each readable cut is compared with.
  const Bytes whole = ReadAll(KP36_PLUGIN_PATH);
  BuildIdentity expected;
  std::string error;
  ASSERT_TRUE(ParseBuildIdentity(whole, expected, error)) << error;
  std::size_t shortest_whole = 0;
  for (std::size_t size = 0; size <= std::min<std::size_t>(whole.size(), 4096); ++size) {
    // A vector of exactly this size, not a view into the whole file, so a memory checker can
    // notice a read past the end.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    BuildIdentity identity;
    // Without this, a reason left from the cut before could hide a refusal that gives none.
    error.clear();
    if (!ParseBuildIdentity(cut, identity, error)) {
      ASSERT_NE(error, "") << size;
      continue;
    }
    if (shortest_whole == 0) shortest_whole = size;
    // A cut that parses must give the full result; half an identity reported as success would be
    // worse than a refusal. ASSERT ends the loop at the first bad size instead of reporting
    // thousands.
    ASSERT_EQ(identity.build_id, expected.build_id) << size;
    ASSERT_EQ(identity.revision, expected.revision) << size;
  }
  // Also fails when no cut could be read at all, as the value is then still 0. The notes therefore
  // have to lie within the first 4096 bytes of the plug-in.
  EXPECT_GT(shortest_whole, 64u);  // the headers alone never parse
}

// ReadBuildIdentity reports by exception where ParseBuildIdentity returns false. The directory is
// a case of its own: on Linux it can be opened for reading, and only the read fails.
TEST(BuildIdentityTest, ReadingSomethingOtherThanAFileFails) {
  EXPECT_THROW(kp36ctl::ReadBuildIdentity("/nonexistent/kp36hw7260.so"), kp36ctl::Failure);
  EXPECT_THROW(kp36ctl::ReadBuildIdentity("/"), kp36ctl::Failure);
}

}  // namespace
