#pragma once
// The shared library's attach and detach: the process-wide objects of the
// SKF layer, made when the library is loaded and taken down when it is
// unloaded (the library's constructor and destructor run them).
//
// Attach: the log, the start-up banner, the common library, the token
// manager with its API mutex, the device-state manager, the handle table and
// the short-name table. Detach wakes a thread blocked in the device-event
// wait and waits for it to leave, stops the monitor, deletes the manager,
// closes the log, deletes the handle table (only when nothing is registered
// any more: registered objects are never released from the unload), the
// short-name table and the caches, and runs the common-library detach.
//
// Attach and detach may follow each other more than once in a process.

// Both return at once when the library is attached, or detached, already.
void LibraryAttach();
void LibraryDetach();
