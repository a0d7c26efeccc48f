// The JSON library as the host framework exposes it.
//
// The packaged jsoncpp declares its classes without a visibility attribute;
// inside the hidden-visibility plug-in its symbols must stay references to
// the copy that the host process has loaded.
#pragma once

#pragma GCC visibility push(default)
#include <json/json.h>
#pragma GCC visibility pop
