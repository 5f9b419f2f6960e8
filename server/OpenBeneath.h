// Opening a file by a name a peer gave, beneath one folder and nowhere else:
// "..", absolute names and links that lead out are refused by the kernel in
// the one call that opens it (openat2 with RESOLVE_BENEATH), so no check can
// be raced. Where the system refuses openat2 (an older kernel, or a service
// sandbox that filters it), the name is walked one part at a time without
// following any link at all, which is stricter still.
#pragma once

#include <QByteArray>

// A descriptor for reading the file relative names beneath folder (a descriptor of it), or -1 with
// errno set. withOpenat2 false takes the walk at once.
int OpenBeneath(int folder, const QByteArray& relative, bool withOpenat2 = true);
