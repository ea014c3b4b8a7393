// The shared library's load and unload run the SKF layer's attach and
// detach. Only the exports marked DEVAPI in the public header leave it.

#include "skf/runtime/LibraryRuntime.h"

__attribute__((constructor)) static void QvLibraryLoad() { LibraryAttach(); }
__attribute__((destructor)) static void QvLibraryUnload() { LibraryDetach(); }
