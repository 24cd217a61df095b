#pragma once
// What the window test programs set up for their whole run (window_main.cpp): a temporary folder
// of the program's own, TMPDIR while it runs, removed when the program ends however it ends (a
// spooled print holds pupils' names), and GLib criticals that fail the program.

#include <sys/types.h>

namespace testsupport {

// The program's temporary folder goes only once `pid` has ended too: a server that ends with the
// program and may still write into its folder there.
void remove_temporary_folder_after(pid_t pid);

}  // namespace testsupport
