// kp36ctl --version: the tool's own version and the identity of the
// plug-in it would load, read from the files without loading them.
#pragma once

namespace kp36ctl {

/// `argc`/`argv` after "--version": [--plugin PATH] [--help]. Prints
/// "kp36ctl VERSION, revision R, build id B" and
/// "plug-in PATH: NAME VERSION, revision R, build id B". Returns the exit
/// code: 1 when the plug-in file cannot be read or is no ELF file.
int RunVersion(int argc, char** argv);

/// The tool's version and source revision as built.
const char* ToolVersion();
const char* ToolRevision();

}  // namespace kp36ctl
