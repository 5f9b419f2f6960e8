// The program's version number: shown as "V1.2" in the title and compared as a
// number with the version the server offers. It is a build setting
// (FD_CLIENT_VERSION), compiled into a unit of its own that each program
// links, so that a build of another version recompiles that unit alone.
#pragma once

extern const double ClientVersion;
