/*
 * Turns the build setting into the constant that other units link against.
 */
#include "ClientVersion.h"

const double ClientVersion = FD_CLIENT_VERSION;
