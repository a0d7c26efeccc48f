// A build's identity as recorded in its ELF file: the packaging-metadata
// note (package name, version, source revision, architecture) and the
// linker's build id. Read from the file's bytes, never by loading it, so a
// plug-in for another architecture or one whose host is missing can be
// identified too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kp36ctl {

struct BuildIdentity {
  bool has_package_note = false;  // the fields below are empty without it
  std::string name;
  std::string version;
  std::string revision;
  std::string architecture;
  std::string build_id;  // lower-case hex; empty when the file has none
};

/// The identity from the bytes of an ELF file (32 or 64 bit, either byte
/// order), taken from its note segments. False with `error` when the bytes
/// are no ELF file or a note segment or note runs past the end of the file;
/// a file without the notes is no error.
bool ParseBuildIdentity(const std::vector<std::uint8_t>& file, BuildIdentity& identity,
                        std::string& error);

/// The identity of the regular file at `path`; throws Failure when it cannot
/// be read or ParseBuildIdentity refuses it.
BuildIdentity ReadBuildIdentity(const std::string& path);

}  // namespace kp36ctl
