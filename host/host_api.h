// Visibility of the host framework's declarations.
//
// The plug-in is compiled with hidden visibility; everything it takes from
// the host process (the framework classes below, their type information,
// the JSON library) must be referenced with default visibility, or the
// linker would demand a definition inside the plug-in itself.
#pragma once

#define HOST_API __attribute__((visibility("default")))
