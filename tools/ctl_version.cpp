/*
 * Produces the output and exit code of --version. The tool's line combines compile-time macros
 * with a build id read from its own executable, where a failure is tolerated; the plug-in's line
 * depends wholly on ReadBuildIdentity, where a failure ends the command.
 */
#include "tools/ctl_version.h"

#include <cstdio>
#include <string>

#include "tools/build_identity.h"
#include "tools/ctl_args.h"
#include "tools/ctl_host.h"

namespace kp36ctl {
namespace {

std::string BuildIdText(const BuildIdentity& identity) {
  return identity.build_id.empty() ? "no build id" : "build id " + identity.build_id;
}

std::string ToolLine() {
  std::string line = std::string("kp36ctl ") + KP36_VERSION + ", revision " + KP36_REVISION;
  try {
    // /proc/self/exe leads to the running executable, whatever path it was started by.
    line += ", " + BuildIdText(ReadBuildIdentity("/proc/self/exe"));
  } catch (const Failure&) {
    // Without /proc the tool still knows its version and revision.
  }
  return line + "\n";
}

std::string PluginLine(const std::string& path) {
  // A Failure passes through to RunVersion, which returns 1 for it.
  const BuildIdentity identity = ReadBuildIdentity(path);
  std::string line = "plug-in " + path + ": ";
  if (identity.has_package_note) {
    line += identity.name + " " + identity.version + ", revision " + identity.revision + ", ";
  } else {
    line += "no version note, ";
  }
  return line + BuildIdText(identity) + "\n";
}

}  // namespace

const char* ToolVersion() { return KP36_VERSION; }
const char* ToolRevision() { return KP36_REVISION; }

int RunVersion(int argc, char** argv) {
  try {
    const Args args(argc, argv, {{"plugin", true}, {"help", false}});
    if (args.Has("help")) {
      std::fputs(
          "usage: kp36ctl --version [--plugin PATH]\n\n"
          "Prints kp36ctl's version and the version, source revision and build id of the\n"
          "plug-in it loads, read from the file's notes without loading it.\n"
          "  --plugin PATH       the plug-in to identify (default: the one kp36ctl loads)\n",
          stdout);
      return 0;
    }
    if (!args.positional().empty()) throw UsageError("unexpected " + args.positional()[0]);
    std::fputs(ToolLine().c_str(), stdout);
    // Flushed before the plug-in file is read, so that the tool's line is out, ahead of any error
    // text, even when PluginLine throws.
    std::fflush(stdout);
    std::fputs(PluginLine(args.Text("plugin", DefaultPluginPath())).c_str(), stdout);
    return 0;
  } catch (const UsageError& e) {
    // Wrong use returns 2, any other exception 1, as in Main.
    std::fprintf(stderr, "kp36ctl --version: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kp36ctl --version: %s\n", e.what());
    return 1;
  }
}

}  // namespace kp36ctl
